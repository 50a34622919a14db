#include "cell_grid.h"

#include <algorithm>

#include "utf8.h"

namespace term_screen {

CellGrid::CellGrid(int rows, int columns, bool normal, std::size_t history_limit)
    : rows_(rows),
      columns_(columns),
      normal_(normal),
      cells_(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns)),
      stored_row_(static_cast<std::size_t>(rows)),
      used_(static_cast<std::size_t>(rows), 0),
      wrapped_(static_cast<std::size_t>(rows), 0),
      history_(normal ? history_limit : 0) {
  for (std::size_t r = 0; r < stored_row_.size(); ++r) stored_row_[r] = r;
}

void CellGrid::blank(int row, int left, int right, std::uint16_t style) {
  int& end = used(row);
  Cell* cells = row_cells(row);
  if (style != 0) {
    for (Cell* cell = cells + left; cell < cells + right; ++cell) cell->clear(style);
    end = std::max(end, right);
    return;
  }
  right = std::min(right, end);
  if (left >= right) return;
  for (Cell* cell = cells + left; cell != cells + right; ++cell) cell->clear();
  if (right == end) end = left;
}

void CellGrid::erase(int top, int bottom, int left, int right, std::uint16_t style) {
  top = std::max(top, 0);
  bottom = std::min(bottom, rows_);
  left = std::max(left, 0);
  right = std::min(right, columns_);
  if (left >= right) return;
  for (int r = top; r < bottom; ++r) {
    Cell* cells = row_cells(r);
    // A wide character cut by the edge goes as a whole.
    if (cells[left].chars[0] == continuation_mark && left > 0) cells[left - 1].clear(cells[left - 1].style);
    if (right < columns_ && cells[right].chars[0] == continuation_mark) cells[right].clear(cells[right].style);
    blank(r, left, right, style);
    // A row erased whole neither runs on into the next nor continues the
    // one above, as in tmux; part of a row erased keeps both.
    if (left == 0 && right == columns_) {
      wrapped_[stored(r)] = 0;
      if (r > 0) wrapped_[stored(r - 1)] = 0;
    }
  }
}

void CellGrid::scroll_rows(int top, int bottom, int count, std::uint16_t style) {
  top = std::max(top, 0);
  bottom = std::min(bottom, rows_);
  const int height = bottom - top;
  if (height <= 0 || count == 0) return;
  const auto first = stored_row_.begin() + top;
  const auto last = stored_row_.begin() + bottom;
  const auto blank_row = [&](int r) {
    blank(r, 0, columns_, style);
    wrapped_[stored(r)] = 0;
  };
  if (count > 0 && top == 0 && bottom == rows_ && normal_) {
    // The rows that leave the screen become history; their stored rows
    // come back blank at the bottom.
    const int moved = std::min(count, height);
    for (int r = 0; r < moved; ++r) {
      const std::size_t s = stored(r);
      history_.push(cells_.data() + s * static_cast<std::size_t>(columns_), kept_cells(s), wrapped_[s]);
    }
    std::rotate(first, first + moved, last);
    for (int r = bottom - moved; r < bottom; ++r) blank_row(r);
    return;
  }
  if (count >= height || -count >= height) {
    for (int r = top; r < bottom; ++r) blank_row(r);
  } else if (count > 0) {
    std::rotate(first, first + count, last);
    for (int r = bottom - count; r < bottom; ++r) blank_row(r);
  } else {
    std::rotate(first, last + count, last);
    for (int r = top; r < top - count; ++r) blank_row(r);
  }
}

void CellGrid::move(int to_row, int to_column, int from_row, int from_column, int height, int width) {
  // Both rectangles are cut to the screen (libvterm may pass a cursor that
  // has strayed off it).
  const auto cut = [](int& to, int& from, int& extent, int limit) {
    const int shift = std::max({0, -to, -from});
    to += shift;
    from += shift;
    extent = std::min({extent - shift, limit - to, limit - from});
  };
  cut(to_row, from_row, height, rows_);
  cut(to_column, from_column, width, columns_);
  if (height <= 0 || width <= 0) return;
  // Rows are distinct arrays unless they are the same row; within a row a
  // move to the right copies from the end, one to the left from the start.
  // Only the cells that may hold text are copied; the rest of the
  // destination is blanked.
  const auto one_row = [&](int i) {
    const int source_used = used(from_row + i);
    const int copied = std::clamp(source_used - from_column, 0, width);
    const Cell* from = row_cells(from_row + i) + from_column;
    Cell* to = row_cells(to_row + i) + to_column;
    if (to_column > from_column) {
      std::copy_backward(from, from + copied, to + copied);
    } else {
      std::copy(from, from + copied, to);
    }
    blank(to_row + i, to_column + copied, to_column + width, 0);
    mark_used(to_row + i, to_column + copied);
  };
  if (to_row <= from_row) {
    for (int i = 0; i < height; ++i) one_row(i);
  } else {
    for (int i = height - 1; i >= 0; --i) one_row(i);
  }
}

int CellGrid::kept_cells(std::size_t stored_index) const {
  const Cell* cells = cells_.data() + stored_index * static_cast<std::size_t>(columns_);
  int end = wrapped_[stored_index];
  if (end == 0) {
    end = used_[stored_index];
    while (end > 0 && cells[end - 1].chars[0] == 0) --end;
  }
  return end;
}

CellGrid::Line CellGrid::take(std::size_t stored_index) const {
  const Cell* cells = cells_.data() + stored_index * static_cast<std::size_t>(columns_);
  return Line{std::vector<Cell>(cells, cells + kept_cells(stored_index)), wrapped_[stored_index] != 0};
}

std::vector<CellGrid::Line> CellGrid::rewrap(const std::vector<Line>& lines, int columns, Cursor& cursor) {
  std::vector<Line> out;
  Cursor moved;
  std::vector<Cell> joined;
  std::size_t first = 0;
  while (first < lines.size()) {
    // Rows [first, last] hold one line of text.
    std::size_t last = first;
    while (last + 1 < lines.size() && lines[last].wrapped) ++last;
    joined.clear();
    std::size_t cursor_offset = 0;
    const bool has_cursor = cursor.row >= 0 && static_cast<std::size_t>(cursor.row) >= first &&
                            static_cast<std::size_t>(cursor.row) <= last;
    for (std::size_t i = first; i <= last; ++i) {
      if (has_cursor && i == static_cast<std::size_t>(cursor.row)) {
        cursor_offset = joined.size() + static_cast<std::size_t>(cursor.column);
      }
      joined.insert(joined.end(), lines[i].cells.begin(), lines[i].cells.end());
    }
    // Never past the end of the line's text.
    cursor_offset = std::min(cursor_offset, joined.size());
    std::size_t start = 0;
    do {
      std::size_t end = std::min(start + static_cast<std::size_t>(columns), joined.size());
      // A wide character that does not fit goes to the next row whole.
      if (end < joined.size() && end > start + 1 && joined[end].chars[0] == continuation_mark) --end;
      const bool wraps = end < joined.size();
      if (has_cursor && cursor_offset >= start && (cursor_offset < end || !wraps)) {
        moved.row = static_cast<int>(out.size());
        moved.column = static_cast<int>(cursor_offset - start);
        moved.pending = moved.column >= columns;
        if (moved.pending) moved.column = columns - 1;
      }
      out.push_back(Line{std::vector<Cell>(joined.begin() + static_cast<std::ptrdiff_t>(start),
                                           joined.begin() + static_cast<std::ptrdiff_t>(end)),
                         wraps});
      start = end;
    } while (start < joined.size());
    first = last + 1;
  }
  cursor = moved;
  return out;
}

void CellGrid::resize(int rows, int columns, Cursor& cursor) {
  // The rows to carry as lines of cells: on a new width, the whole history
  // and the screen; else the screen, after the history rows a taller
  // screen takes back.
  const bool rewraps = normal_ && columns != columns_;
  const std::size_t from_history =
      rewraps ? history_.size() : std::min(history_.size(), static_cast<std::size_t>(std::max(rows - rows_, 0)));
  std::vector<Line> lines;
  lines.reserve(from_history + static_cast<std::size_t>(rows_));
  const std::size_t kept = history_.size() - from_history;
  for (std::size_t i = kept; i < history_.size(); ++i) {
    Line& line = lines.emplace_back();
    history_.cells(i, line.cells);
    line.wrapped = history_.wrapped(i);
  }
  history_.drop_newest(from_history);
  for (int r = 0; r < rows_; ++r) lines.push_back(take(stored(r)));
  int screen_top = static_cast<int>(from_history);
  Cursor at = cursor;
  at.row += screen_top;

  if (rewraps) {
    lines = rewrap(lines, columns, at);
    // The last rows fill the screen.
    screen_top = std::max(0, static_cast<int>(lines.size()) - rows_);
    lines.resize(static_cast<std::size_t>(std::max(static_cast<int>(lines.size()), rows_)));
    if (at.row < screen_top) at = Cursor{screen_top, 0, false};
  } else if (columns < columns_) {
    for (Line& line : lines) {
      if (static_cast<int>(line.cells.size()) <= columns) continue;
      line.cells.resize(static_cast<std::size_t>(columns));
      // A wide character cut at the new right edge goes as a whole.
      if (line.cells.back().width == 2) line.cells.back().clear(line.cells.back().style);
    }
  }

  if (rows < rows_) {
    // Rows below the cursor go first, then rows at the top.
    const int below = static_cast<int>(lines.size()) - 1 - at.row;
    const int dropped = std::min(rows_ - rows, std::max(below, 0));
    lines.resize(lines.size() - static_cast<std::size_t>(dropped));
    screen_top += rows_ - rows - dropped;
  } else if (rows > rows_) {
    const int pulled = std::min(rows - rows_, screen_top);
    screen_top -= pulled;
    lines.resize(lines.size() + static_cast<std::size_t>(rows - rows_ - pulled));
  }

  CellGrid next(rows, columns, normal_, 0);
  next.history_ = std::move(history_);
  const auto place = [&](std::size_t s, const Line& line) {
    const int count = std::min(static_cast<int>(line.cells.size()), columns);
    std::copy(line.cells.begin(), line.cells.begin() + count,
              next.cells_.begin() + static_cast<std::ptrdiff_t>(s * static_cast<std::size_t>(columns)));
    next.used_[s] = count;
    next.wrapped_[s] = static_cast<std::uint16_t>(line.wrapped ? count : 0);
  };
  // Lines above the screen go back into the history (the oldest given up
  // past its bound); on the alternate screen they are dropped.
  for (int i = 0; i < screen_top && normal_; ++i) {
    const Line& line = lines[static_cast<std::size_t>(i)];
    const int count = std::min(static_cast<int>(line.cells.size()), columns);
    next.history_.push(line.cells.data(), count, static_cast<std::uint16_t>(line.wrapped ? count : 0));
  }
  for (int r = 0; r < rows; ++r) place(next.stored(r), lines[static_cast<std::size_t>(screen_top + r)]);
  *this = std::move(next);
  if (at.pending) at.column = std::min(at.column, columns - 1);
  cursor = Cursor{std::clamp(at.row - screen_top, 0, rows - 1), at.column, at.pending};
}

int CellGrid::text_cells(int row) const {
  const Cell* cells = row_cells(row);
  int end = used(row);
  while (end > 0) {
    const Cell& cell = cells[end - 1];
    const bool space = cell.chars[0] == ' ' && cell.chars[1] == 0;
    const bool stray = cell.chars[0] == continuation_mark && !(end > 1 && cells[end - 2].width == 2);
    if (cell.chars[0] != 0 && !space && !stray) break;
    --end;
  }
  return end;
}

void CellGrid::renumber_styles(const std::vector<std::uint16_t>& renumbered) {
  for (std::size_t s = 0; s < used_.size(); ++s) {
    Cell* row = cells_.data() + s * static_cast<std::size_t>(columns_);
    for (int c = 0; c < used_[s]; ++c) row[c].style = renumbered[row[c].style];
  }
  history_.renumber_styles(renumbered);
}

void CellGrid::row_text(int row, std::string& out) const {
  out.clear();
  const Cell* cells = row_cells(row);
  int blanks = 0;  // written only when text follows them
  const int end = used(row);
  for (int c = 0; c < end; ++c) {
    const Cell& cell = cells[c];
    if (cell.chars[0] == continuation_mark && c > 0 && cells[c - 1].width == 2) continue;
    const bool space = cell.chars[0] == ' ' && cell.chars[1] == 0;
    if (cell.chars[0] == 0 || cell.chars[0] == continuation_mark || space) {
      ++blanks;
      continue;
    }
    out.append(static_cast<std::size_t>(blanks), ' ');
    blanks = 0;
    for (int i = 0; i < max_chars_per_cell && cell.chars[i] != 0; ++i) append_utf8(out, cell.chars[i]);
  }
}

}  // namespace term_screen
