// The cells of one screen buffer (primary or alternate), as libvterm's state
// layer writes them: characters only, no colours (nothing here shows them).
// Rows are reached through an index, so scrolling a full-width region moves
// row numbers, not cells: a line feed at the bottom of a 500x200 screen costs
// one blank row, not a copy of the screen. Each row knows how far it may hold
// text (every cell from there on is blank), so blanking and reading a row
// cost what the row holds, not the screen's width.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace term_screen {

// A character and up to two combining marks (libvterm passes up to five;
// a third mark on one character is rare). Keeps a cell at 16 bytes: both
// screens of 500x200 take 3.2 MB.
inline constexpr int max_chars_per_cell = 3;

inline constexpr std::uint32_t continuation_mark = 0xffffffff;

struct Cell {
  // A character and its combining marks, ended by a 0 unless all are
  // used (what follows the 0 is left over and never read); chars[0] == 0 is
  // a blank cell, continuation_mark the second cell of a wide character.
  std::uint32_t chars[max_chars_per_cell] = {};
  std::uint8_t width = 1;

  // Writing only what readers look at keeps a line feed and a glyph cheap.
  void clear() {
    chars[0] = 0;
    width = 1;
  }
  void set_continuation() {
    chars[0] = continuation_mark;
    width = 1;
  }
};
static_assert(sizeof(Cell) == 16);

class CellGrid {
 public:
  CellGrid(int rows, int columns);

  int rows() const { return rows_; }
  int columns() const { return columns_; }

  // A glyph of `width` cells at (row, column), with at most
  // max_chars_per_cell characters (fewer when a 0 ends them). Half of a wide
  // character left behind by the write is blanked, as terminals do.
  void put(int row, int column, const std::uint32_t* chars, int width);
  // Blanks rows [top, bottom) x columns [left, right).
  void erase(int top, int bottom, int left, int right);
  // Moves rows [top, bottom) up by `count` (down when negative), blanking
  // the rows that come in; full-width regions only.
  void scroll_rows(int top, int bottom, int count);
  // Copies the cells of the source rectangle to the one at (to_row,
  // to_column), overlapping allowed.
  void move(int to_row, int to_column, int from_row, int from_column, int height, int width);
  // New size: rows kept from `first_kept_row` down, columns from the left.
  void resize(int rows, int columns, int first_kept_row);

  // The row's text in UTF-8: a wide character once, combining marks after
  // their base, trailing blanks removed. Replaces `out`.
  void row_text(int row, std::string& out) const;

 private:
  // Rows as shown map to rows as stored.
  std::size_t stored(int row) const { return stored_row_[static_cast<std::size_t>(row)]; }
  Cell* row_cells(int row) { return cells_.data() + stored(row) * static_cast<std::size_t>(columns_); }
  const Cell* row_cells(int row) const {
    return cells_.data() + stored(row) * static_cast<std::size_t>(columns_);
  }
  int& used(int row) { return used_[stored(row)]; }
  int used(int row) const { return used_[stored(row)]; }
  void mark_used(int row, int end) { used(row) = std::max(used(row), std::min(end, columns_)); }
  void blank(int row, int left, int right);

  int rows_;
  int columns_;
  std::vector<Cell> cells_;            // stored rows, one after another
  std::vector<std::size_t> stored_row_;  // shown row -> stored row
  std::vector<int> used_;                // stored row -> cells that may be non-blank
};

}  // namespace term_screen
