#include "cell_grid.h"

#include <algorithm>

#include "utf8.h"

namespace term_screen {

CellGrid::CellGrid(int rows, int columns)
    : rows_(rows),
      columns_(columns),
      cells_(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns)),
      stored_row_(static_cast<std::size_t>(rows)),
      used_(static_cast<std::size_t>(rows), 0) {
  for (std::size_t r = 0; r < stored_row_.size(); ++r) stored_row_[r] = r;
}

void CellGrid::blank(int row, int left, int right) {
  int& end = used(row);
  right = std::min(right, end);
  if (left >= right) return;
  Cell* cells = row_cells(row);
  for (Cell* cell = cells + left; cell != cells + right; ++cell) cell->clear();
  if (right == end) end = left;
}

void CellGrid::put(int row, int column, const std::uint32_t* chars, int width) {
  if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return;
  Cell* cells = row_cells(row);
  // Writing over the second half of a wide character blanks its first.
  if (cells[column].chars[0] == continuation_mark && column > 0) cells[column - 1].clear();
  Cell& cell = cells[column];
  int count = 0;
  while (count < max_chars_per_cell && chars[count] != 0) {
    cell.chars[count] = chars[count];
    ++count;
  }
  if (count < max_chars_per_cell) cell.chars[count] = 0;
  cell.width = static_cast<std::uint8_t>(std::clamp(width, 1, 2));
  int next = column + 1;
  mark_used(row, column + cell.width);
  if (cell.width == 2 && next < columns_) {
    cells[next].set_continuation();
    ++next;
  }
  // ... and writing over the first half blanks its second.
  if (next < columns_ && cells[next].chars[0] == continuation_mark) cells[next].clear();
}

void CellGrid::erase(int top, int bottom, int left, int right) {
  top = std::max(top, 0);
  bottom = std::min(bottom, rows_);
  left = std::max(left, 0);
  right = std::min(right, columns_);
  if (left >= right) return;
  for (int r = top; r < bottom; ++r) {
    Cell* cells = row_cells(r);
    // A wide character cut by the edge goes as a whole.
    if (cells[left].chars[0] == continuation_mark && left > 0) cells[left - 1].clear();
    if (right < columns_ && cells[right].chars[0] == continuation_mark) cells[right].clear();
    blank(r, left, right);
  }
}

void CellGrid::scroll_rows(int top, int bottom, int count) {
  top = std::max(top, 0);
  bottom = std::min(bottom, rows_);
  const int height = bottom - top;
  if (height <= 0 || count == 0) return;
  const auto first = stored_row_.begin() + top;
  const auto last = stored_row_.begin() + bottom;
  if (count >= height || -count >= height) {
    for (int r = top; r < bottom; ++r) blank(r, 0, columns_);
  } else if (count > 0) {
    std::rotate(first, first + count, last);
    for (int r = bottom - count; r < bottom; ++r) blank(r, 0, columns_);
  } else {
    std::rotate(first, last + count, last);
    for (int r = top; r < top - count; ++r) blank(r, 0, columns_);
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
    blank(to_row + i, to_column + copied, to_column + width);
    mark_used(to_row + i, to_column + copied);
  };
  if (to_row <= from_row) {
    for (int i = 0; i < height; ++i) one_row(i);
  } else {
    for (int i = height - 1; i >= 0; --i) one_row(i);
  }
}

void CellGrid::resize(int rows, int columns, int first_kept_row) {
  CellGrid next(rows, columns);
  const int kept_columns = std::min(columns, columns_);
  for (int r = 0; r < rows && first_kept_row + r < rows_; ++r) {
    const Cell* from = row_cells(first_kept_row + r);
    const int copied = std::min(kept_columns, used(first_kept_row + r));
    std::copy(from, from + copied, next.row_cells(r));
    next.mark_used(r, copied);
    // A wide character cut at the new right edge goes as a whole.
    if (kept_columns < columns_ && from[kept_columns].chars[0] == continuation_mark) {
      next.row_cells(r)[kept_columns - 1].clear();
    }
  }
  *this = std::move(next);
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
