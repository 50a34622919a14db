// The rows that scrolled off the top of the normal screen, oldest first,
// kept compactly: a row costs its text and its style runs, not its width
// (a screen row's cells are 16 bytes each). At most `limit` rows; a row
// pushed past the limit gives up the oldest, and the rows given up are
// counted. Encoding reuses the storage of the row it gives up, so a full
// history scrolls without allocating.
//
// A row's text encodes its cells one after another: a character and its
// marks in UTF-8, a blank cell as '\0', the second half of a wide
// character as '\1', and '\2' before a cell whose first character is a
// mark (so it does not join the cell before). Styles are runs of cells
// with a non-default style index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cell.h"

namespace term_screen {

class History {
 public:
  explicit History(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const { return limit_; }
  std::size_t size() const { return size_; }
  // Rows given up since the session began (the oldest kept row's number).
  std::uint64_t given_up() const { return given_up_; }

  // A row of `count` cells; `wrapped` is how many cells came before the
  // row ran on into the next (0 when it did not).
  void push(const Cell* cells, int count, std::uint16_t wrapped);
  // Removes the newest `count` rows (no more than are kept).
  void drop_newest(std::size_t count);

  // Row `i` (0 the oldest kept): its cells, its text as a screen row shows
  // it (see CellGrid::row_text), whether it runs on into the next.
  void cells(std::size_t i, std::vector<Cell>& out) const;
  void text(std::size_t i, std::string& out) const;
  bool wrapped(std::size_t i) const { return at(i).wrapped != 0; }

  // Every style index the rows use, for the style table to keep; then the
  // same indexes renumbered through `renumbered`.
  template <typename Use>
  void each_style(Use use) const {
    for (std::size_t i = 0; i < size_; ++i) {
      for (const Run& run : at(i).runs) use(run.style);
    }
  }
  void renumber_styles(const std::vector<std::uint16_t>& renumbered);

 private:
  struct Run {
    std::uint16_t column;
    std::uint16_t length;
    std::uint16_t style;
  };
  struct Row {
    std::string text;
    std::vector<Run> runs;
    std::uint16_t wrapped = 0;
  };
  const Row& at(std::size_t i) const { return rows_[(head_ + i) % rows_.size()]; }
  Row& at(std::size_t i) { return rows_[(head_ + i) % rows_.size()]; }

  std::size_t limit_;
  std::vector<Row> rows_;  // a ring: grows to the limit, then is reused
  std::size_t head_ = 0;   // the oldest row
  std::size_t size_ = 0;
  std::uint64_t given_up_ = 0;
  std::vector<char> scratch_;  // push() encodes a row here first
};

}  // namespace term_screen
