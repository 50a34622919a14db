// The cells of one screen buffer (primary or alternate), as libvterm's state
// layer writes them: characters, and an index into the Screen's table of
// styles.
// Rows are reached through an index, so scrolling a full-width region moves
// row numbers, not cells: a line feed at the bottom of a 500x200 screen costs
// one blank row, not a copy of the screen. Each row knows how far it may hold
// text (every cell from there on is blank), so blanking and reading a row
// cost what the row holds, not the screen's width.
//
// The normal screen's grid keeps the rows that scroll off the top of the
// whole screen in a History, and marks the rows whose text ran on into the
// next one by wrapping at the last column. A new size then rewraps the text
// as tmux does: see resize().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cell.h"
#include "history.h"

namespace term_screen {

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

  // The normal screen's grid rewraps on a new width and keeps up to
  // `history_limit` rows of history; the alternate screen's does neither.
  CellGrid(int rows, int columns, bool normal = false, std::size_t history_limit = 0);

  int rows() const { return rows_; }
  int columns() const { return columns_; }

  // A glyph of `width` cells at (row, column), with at most
  // max_chars_per_cell characters (fewer when a 0 ends them), in `style`.
  // Half of a wide character left behind by the write is blanked, as
  // terminals do.
  void put(int row, int column, const std::uint32_t* chars, int width, std::uint16_t style);
  // Blanks rows [top, bottom) x columns [left, right), the blank cells in
  // `style` (a background colour).
  void erase(int top, int bottom, int left, int right, std::uint16_t style);
  // Moves rows [top, bottom) up by `count` (down when negative), blanking
  // the rows that come in (in `style`); full-width regions only. Rows
  // scrolled off the top of the whole normal screen go to the history.
  void scroll_rows(int top, int bottom, int count, std::uint16_t style);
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
  // New size, moving `cursor` with the text. On the alternate screen, each
  // row is cut or padded to the new width. On the normal screen, a new
  // width rewraps the history and the screen: wrapped rows join into lines
  // that wrap again at the new width, the last rows fill the screen (the
  // rest is history), and the cursor keeps its place in its line (never
  // past the line's end; at the top left when its place went into the
  // history). Then, either way, a shorter screen first loses rows below the
  // cursor, from the bottom, then rows from the top (into the history, on
  // the normal screen); a taller one takes rows back from the history
  // before it adds blank rows at the bottom.
  void resize(int rows, int columns, Cursor& cursor);

  const History& history() const { return history_; }

  // The row's text in UTF-8: a wide character once, combining marks after
  // their base, trailing blanks removed. Replaces `out`.
  void row_text(int row, std::string& out) const;
  // The row's cells, and how many of them its text takes (up to the last
  // that is neither blank nor a space).
  const Cell* cells(int row) const { return row_cells(row); }
  int text_cells(int row) const;
  // Every style index the screen's cells use; then the same renumbered.
  template <typename Use>
  void each_style(Use use) const {
    for (std::size_t s = 0; s < used_.size(); ++s) {
      const Cell* row = cells_.data() + s * static_cast<std::size_t>(columns_);
      for (int c = 0; c < used_[s]; ++c) use(row[c].style);
    }
    history_.each_style(use);
  }
  void renumber_styles(const std::vector<std::uint16_t>& renumbered);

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
  void blank(int row, int left, int right, std::uint16_t style);

  // A row as resize() carries it: a wrapped row's cells up to where it
  // wrapped, erased ones included (as tmux keeps them); another row's up to
  // the last that was written.
  struct Line {
    std::vector<Cell> cells;
    bool wrapped = false;
  };
  // How many cells of the stored row a Line or the history keeps.
  int kept_cells(std::size_t stored_index) const;
  Line take(std::size_t stored_index) const;
  // Rewraps `lines` at `columns` and moves `cursor` (an index into `lines`)
  // along.
  static std::vector<Line> rewrap(const std::vector<Line>& lines, int columns, Cursor& cursor);

  int rows_;
  int columns_;
  bool normal_;
  std::vector<Cell> cells_;              // stored rows, one after another
  std::vector<std::size_t> stored_row_;  // shown row -> stored row
  std::vector<int> used_;                // stored row -> cells that may be non-blank
  std::vector<std::uint16_t> wrapped_;   // stored row -> cells before it wrapped, 0 if it did not
  History history_;
};

// Inline: it runs once for every character a program prints.
inline void CellGrid::put(int row, int column, const std::uint32_t* chars, int width, std::uint16_t style) {
  if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return;
  const std::size_t s = stored(row);
  Cell* cells = cells_.data() + s * static_cast<std::size_t>(columns_);
  Cell& cell = cells[column];
  // Writing over the second half of a wide character blanks its first.
  if (cell.chars[0] == continuation_mark && column > 0) cells[column - 1].clear(cells[column - 1].style);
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
  cell.style = style;
  int next = column + 1;
  const int end = std::min(column + cell_width, columns_);
  if (used_[s] < end) used_[s] = end;
  if (cell_width == 2 && next < columns_) {
    cells[next].set_continuation();
    cells[next].style = style;
    ++next;
  }
  // ... and writing over the first half blanks its second.
  if (next < columns_ && cells[next].chars[0] == continuation_mark) cells[next].clear(cells[next].style);
}

}  // namespace term_screen
