/*
 * Encodes each row that scrolls into history as a compact byte string plus style runs, and decodes
 * it back into cells or plain text when asked. push fills a ring of rows and, once the limit is
 * reached, overwrites the oldest row in place. It encodes into a shared scratch buffer first, then
 * copies the result into the row's string. cells and text both walk that string, using three
 * reserved low bytes to tell blank cells, wide-character halves and forced cell starts apart from
 * UTF-8 text. Style indexes live only in the runs, which renumber_styles rewrites in place.
 */
#include "history.h"

#include <algorithm>

#include "input_filter.h"

namespace term_screen {
namespace {

// These three bytes sit below every printable character, and push, cells and text must all agree
// on them.
constexpr char blank_byte = '\0';
constexpr char continuation_byte = '\1';
constexpr char mark_first_byte = '\2';

// `c` in UTF-8 at `out`; returns the end. libvterm stores only scalar
// values; anything else is written as U+FFFD.
char* write_utf8(char* out, std::uint32_t c) {
  // Out-of-range and surrogate values become U+FFFD, so no character ever takes more than four
  // bytes, which the buffer size in push relies on.
  if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xc0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xe0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    *out++ = static_cast<char>(0x80 | (c & 0x3f));
  } else {
    *out++ = static_cast<char>(0xf0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    *out++ = static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

}  // namespace

void History::push(const Cell* cells, int count, std::uint16_t wrapped) {
  // With a limit of zero, a push only counts a row given up, so at() is never reached with an
  // empty ring to take a remainder by.
  if (limit_ == 0) {
    ++given_up_;
    return;
  }
  Row* row = nullptr;
  // When full, the oldest row is overwritten and head advances, so index 0 becomes the next
  // oldest.
  if (size_ == limit_) {
    row = &rows_[head_];
    head_ = (head_ + 1) % rows_.size();
    ++given_up_;
  } else if (size_ < rows_.size()) {
    row = &at(size_);
    ++size_;
  } else {
    row = &rows_.emplace_back();
    ++size_;
  }
  row->runs.clear();
  row->wrapped = wrapped;
  // Into a buffer large enough for any row first: a byte store per cell of
  // plain text, no bounds checks.
  constexpr std::size_t most_bytes_per_cell = 1 + 4 * max_chars_per_cell;
  const std::size_t most = static_cast<std::size_t>(count) * most_bytes_per_cell;
  // The scratch buffer only grows, so later rows of the same width allocate nothing.
  if (scratch_.size() < most) scratch_.resize(most);
  char* const start = scratch_.data();
  char* out = start;
  for (int c = 0; c < count; ++c) {
    const Cell& cell = cells[c];
    const std::uint32_t first = cell.chars[0];
    // Unsigned wraparound turns values below 0x20 into huge numbers, so this single compare
    // accepts exactly 0x20 through 0x7e.
    if (first - 0x20 < 0x5f && cell.chars[1] == 0) {  // printable ASCII alone: nearly every cell
      *out++ = static_cast<char>(first);
    } else if (first == 0) {
      *out++ = blank_byte;
    } else if (first == continuation_mark) {
      // Only the second half of a wide character is one.
      *out++ = c > 0 && cells[c - 1].width == 2 ? continuation_byte : blank_byte;
    } else {
      // Without this byte, cells() would join a cell that begins with a mark to the cell before
      // it.
      if (is_combining_mark(first)) *out++ = mark_first_byte;
      for (int i = 0; i < max_chars_per_cell && cell.chars[i] != 0; ++i) out = write_utf8(out, cell.chars[i]);
    }
    if (cell.style != 0) {
      // A cell extends the last run only if it has the same style and is adjacent to it; styles
      // 3,3,0,3 give runs (0,2,3) and (3,1,3).
      if (!row->runs.empty() && row->runs.back().style == cell.style &&
          row->runs.back().column + row->runs.back().length == c) {
        ++row->runs.back().length;
      } else {
        row->runs.push_back(Run{static_cast<std::uint16_t>(c), 1, cell.style});
      }
    }
  }
  row->text.assign(start, static_cast<std::size_t>(out - start));
}

// Only the count shrinks; the rows stay in the ring for push to reuse.
void History::drop_newest(std::size_t count) { size_ -= std::min(count, size_); }

void History::cells(std::size_t i, std::vector<Cell>& out) const {
  out.clear();
  const Row& row = at(i);
  const std::string& text = row.text;
  bool new_cell = false;  // the next character starts a cell even if it is a mark
  std::size_t k = 0;
  while (k < text.size()) {
    const char byte = text[k];
    if (byte == mark_first_byte) {
      new_cell = true;
      ++k;
      continue;
    }
    if (byte == blank_byte || byte == continuation_byte) {
      Cell& cell = out.emplace_back();
      if (byte == continuation_byte) {
        cell.set_continuation();
        if (out.size() > 1) out[out.size() - 2].width = 2;
      }
      ++k;
      continue;
    }
    const auto b = static_cast<unsigned char>(byte);
    std::uint32_t c = b;
    std::size_t length = 1;
    if (b >= 0xf0) {
      length = 4;
      c = b & 0x07u;
    } else if (b >= 0xe0) {
      length = 3;
      c = b & 0x0fu;
    } else if (b >= 0xc0) {
      length = 2;
      c = b & 0x1fu;
    }
    // The bound on k + m stops a truncated trailing sequence from reading past the string.
    for (std::size_t m = 1; m < length && k + m < text.size(); ++m) {
      c = (c << 6) | (static_cast<unsigned char>(text[k + m]) & 0x3fu);
    }
    k += length;
    // When the cell before has no free slot, the mark is dropped.
    if (!new_cell && !out.empty() && is_combining_mark(c)) {
      // A mark of the cell before (written there only when it had room).
      Cell& base = out.back();
      for (int m = 1; m < max_chars_per_cell; ++m) {
        if (base.chars[m] == 0) {
          base.chars[m] = c;
          if (m + 1 < max_chars_per_cell) base.chars[m + 1] = 0;
          break;
        }
      }
      continue;
    }
    new_cell = false;
    Cell& cell = out.emplace_back();
    cell.chars[0] = c;
    cell.chars[1] = 0;
  }
  for (const Run& run : row.runs) {
    // Runs that reach past the decoded cells are clipped to out.size().
    for (std::size_t c = run.column; c < std::size_t{run.column} + run.length && c < out.size(); ++c) {
      out[c].style = run.style;
    }
  }
}

void History::text(std::size_t i, std::string& out) const {
  out.clear();
  const std::string& text = at(i).text;
  std::size_t blanks = 0;  // written only when text follows them
  for (const char ch : text) {
    // Continuation and mark-first bytes are not characters, and blank cells read as spaces.
    if (ch == continuation_byte || ch == mark_first_byte) continue;
    if (ch == blank_byte || ch == ' ') {
      ++blanks;
      continue;
    }
    if (blanks > 0) {
      out.append(blanks, ' ');
      blanks = 0;
    }
    out.push_back(ch);
  }
}

void History::renumber_styles(const std::vector<std::uint16_t>& renumbered) {
  for (std::size_t i = 0; i < size_; ++i) {
    // renumbered must have an entry for every style index the runs use, which each_style lists.
    for (Run& run : at(i).runs) run.style = renumbered[run.style];
  }
}

}  // namespace term_screen
