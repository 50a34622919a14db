// The cells of one screen buffer (primary or alternate), as libvterm's state
// layer writes them: characters only, no colours (nothing here shows them).
// Rows are reached through an index, so scrolling a full-width region moves
// row numbers, not cells: a line feed at the bottom of a 500x200 screen costs
// one blank row, not a copy of the screen. Each row knows how far it may hold
// text (every cell from there on is blank), so blanking and reading a row
// cost what the row holds, not the screen's width.
//
// A grid made with a history keeps the rows that scroll off the top of the
// whole screen, up to history_rows of them, the oldest reused first, and
// marks the rows whose text ran on into the next one by wrapping at the last
// column. A new size then rewraps the text as tmux does: see resize().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// Enough rows for a screen of the largest height shrunk to the smallest and
// grown back; at 500 columns they take 1.6 MB, made only as rows scroll off.
inline constexpr int history_rows = 200;

class CellGrid {
 public:
  // Where the cursor is, for a resize to carry it along; `pending` is a wrap
  // pending after a character written at the last column: the cursor then
  // stands past it, `column` is the column after it (the width) going in
  // and the last column coming out.
  struct Cursor {
    int row = 0;
    int column = 0;
    bool pending = false;
  };

  CellGrid(int rows, int columns, bool with_history = false);

  int rows() const { return rows_; }
  int columns() const { return columns_; }

  // A glyph of `width` cells at (row, column), with at most
  // max_chars_per_cell characters (fewer when a 0 ends them). Half of a wide
  // character left behind by the write is blanked, as terminals do.
  void put(int row, int column, const std::uint32_t* chars, int width);
  // Blanks rows [top, bottom) x columns [left, right).
  void erase(int top, int bottom, int left, int right);
  // Moves rows [top, bottom) up by `count` (down when negative), blanking
  // the rows that come in; full-width regions only. Rows scrolled off the top
  // of the whole screen go to the history, if the grid keeps one.
  void scroll_rows(int top, int bottom, int count);
  // The row's text ran on into the next row by wrapping after `length`
  // cells (the width, or one less when a wide character did not fit).
  void set_wrapped(int row, int length) { wrapped_[stored(row)] = static_cast<std::uint16_t>(length); }
  bool wrapped(int row) const { return wrapped_[stored(row)] != 0; }
  // A combining mark after the character at (row, column), if the cell has
  // room for one more (see max_chars_per_cell).
  void add_mark(int row, int column, std::uint32_t mark) {
    if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return;
    Cell& cell = row_cells(row)[column];
    if (cell.chars[0] == 0 || cell.chars[0] == continuation_mark) return;
    for (int i = 1; i < max_chars_per_cell; ++i) {
      if (cell.chars[i] == 0) {
        cell.chars[i] = mark;
        if (i + 1 < max_chars_per_cell) cell.chars[i + 1] = 0;
        return;
      }
    }
  }
  // Copies the cells of the source rectangle to the one at (to_row,
  // to_column), overlapping allowed.
  void move(int to_row, int to_column, int from_row, int from_column, int height, int width);
  // New size, moving `cursor` with the text. Without a history, each row is
  // cut or padded to the new width. With one, a new width rewraps the
  // history and the screen: wrapped rows join into lines that wrap again at
  // the new width, the last rows fill the screen (the rest is history), and
  // the cursor keeps its place in its line (never past the line's end; at
  // the top left when its place went into the history). Then, either way, a
  // shorter screen first loses rows below the cursor, from the bottom, then
  // rows from the top (into the history, if kept); a taller one takes rows
  // back from the history before it adds blank rows at the bottom.
  void resize(int rows, int columns, Cursor& cursor);
  int history_size() const { return static_cast<int>(history_.size()); }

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
  // A blank stored row: a new one while the history is not full, else the
  // oldest history row, blanked.
  std::size_t fresh_row();

  // A row as resize() carries it: a wrapped row's cells up to where it
  // wrapped, erased ones included (as tmux keeps them); another row's up to
  // the last that was written.
  struct Line {
    std::vector<Cell> cells;
    bool wrapped = false;
  };
  Line take(std::size_t stored_index) const;
  // Rewraps `lines` at `columns` and moves `cursor` (an index into `lines`)
  // along.
  static std::vector<Line> rewrap(const std::vector<Line>& lines, int columns, Cursor& cursor);

  int rows_;
  int columns_;
  int history_limit_;
  std::vector<Cell> cells_;            // stored rows, one after another
  std::vector<std::size_t> stored_row_;  // shown row -> stored row
  std::vector<int> used_;                // stored row -> cells that may be non-blank
  std::vector<std::uint16_t> wrapped_;   // stored row -> cells before it wrapped, 0 if it did not
  std::deque<std::size_t> history_;      // stored rows, oldest first
};

// Inline: it runs once for every character a program prints.
inline void CellGrid::put(int row, int column, const std::uint32_t* chars, int width) {
  if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return;
  const std::size_t s = stored(row);
  Cell* cells = cells_.data() + s * static_cast<std::size_t>(columns_);
  Cell& cell = cells[column];
  // Writing over the second half of a wide character blanks its first.
  if (cell.chars[0] == continuation_mark && column > 0) cells[column - 1].clear();
  const int cell_width = width >= 2 ? 2 : 1;
  if (chars[1] == 0) {  // one character, no marks: nearly every glyph
    cell.chars[0] = chars[0];
    cell.chars[1] = 0;
  } else {
    int count = 1;
    cell.chars[0] = chars[0];
    while (count < max_chars_per_cell && chars[count] != 0) {
      cell.chars[count] = chars[count];
      ++count;
    }
    if (count < max_chars_per_cell) cell.chars[count] = 0;
  }
  cell.width = static_cast<std::uint8_t>(cell_width);
  int next = column + 1;
  const int end = std::min(column + cell_width, columns_);
  if (used_[s] < end) used_[s] = end;
  if (cell_width == 2 && next < columns_) {
    cells[next].set_continuation();
    ++next;
  }
  // ... and writing over the first half blanks its second.
  if (next < columns_ && cells[next].chars[0] == continuation_mark) cells[next].clear();
}

}  // namespace term_screen
