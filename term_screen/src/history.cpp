#include "history.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

#include "input_filter.h"

namespace term_screen {
namespace {

constexpr char blank_byte = '\0';
constexpr char continuation_byte = '\1';
constexpr char mark_first_byte = '\2';

// `c` in UTF-8 at `out`; returns the end. libvterm stores only scalar
// values; anything else is written as U+FFFD.
char* write_utf8(char* out, std::uint32_t c) {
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

template <typename T>
T* History::Queue<T>::room(std::size_t count) {
  if (end_ + count > items_.size()) {
    const std::size_t live = end_ - begin_;
    if (begin_ >= count + live) {
      // The front's waste is as large as the live part: that moves down (at
      // most as many items as were appended since the last move).
      std::copy(items_.begin() + static_cast<std::ptrdiff_t>(begin_), items_.begin() + static_cast<std::ptrdiff_t>(end_),
                items_.begin());
      begin_ = 0;
      end_ = live;
    } else {
      items_.resize(std::max(items_.size() * 2, end_ + count));
    }
  }
  return items_.data() + end_;
}

void History::push(const Cell* cells, int count, std::uint16_t wrapped) {
  if (limit_ == 0) {
    ++given_up_;
    return;
  }
  Row* row = nullptr;
  if (size_ == limit_) {
    // The oldest row's text and runs are the queues' front.
    row = &rows_[head_];
    text_.drop_front(row->text_length);
    runs_.drop_front(row->run_count);
    head_ = (head_ + 1) % rows_.size();
    ++given_up_;
  } else if (size_ < rows_.size()) {
    row = &at(size_);
    ++size_;
  } else {
    row = &rows_.emplace_back();
    ++size_;
  }
  row->wrapped = wrapped;
  row->text = text_.end();
  row->runs = runs_.end();
  constexpr std::size_t most_bytes_per_cell = 1 + 4 * max_chars_per_cell;
  char* const start = text_.room(static_cast<std::size_t>(count) * most_bytes_per_cell);
  char* out = start;
  // Printable ASCII alone in the default style, nearly every cell: four at
  // a time while they are.
  const auto plain = [](const Cell& cell) {
    if constexpr (std::endian::native == std::endian::little) {
      // chars[0] and chars[1] as one number, the style in the top bits of
      // the second half: two loads and two tests.
      static_assert(offsetof(Cell, style) == 14);
      std::uint64_t head = 0;
      std::uint64_t tail = 0;
      std::memcpy(&head, &cell, 8);
      std::memcpy(&tail, reinterpret_cast<const char*>(&cell) + 8, 8);
      return (head - 0x20 < 0x5f) & (tail >> 48 == 0);
    } else {
      return (cell.chars[0] - 0x20 < 0x5f) & (cell.chars[1] == 0) & (cell.style == 0);
    }
  };
  int c = 0;
  while (c + 4 <= count && plain(cells[c]) & plain(cells[c + 1]) & plain(cells[c + 2]) & plain(cells[c + 3])) {
    out[0] = static_cast<char>(cells[c].chars[0]);
    out[1] = static_cast<char>(cells[c + 1].chars[0]);
    out[2] = static_cast<char>(cells[c + 2].chars[0]);
    out[3] = static_cast<char>(cells[c + 3].chars[0]);
    out += 4;
    c += 4;
  }
  const int styled_from = c;  // the cells before have the default style
  for (; c < count; ++c) {
    const Cell& cell = cells[c];
    const std::uint32_t first = cell.chars[0];
    if (first - 0x20 < 0x5f && cell.chars[1] == 0) {
      *out++ = static_cast<char>(first);
    } else if (first == 0) {
      *out++ = blank_byte;
    } else if (first == continuation_mark) {
      // Only the second half of a wide character is one.
      *out++ = c > 0 && cells[c - 1].width == 2 ? continuation_byte : blank_byte;
    } else {
      if (is_combining_mark(first)) *out++ = mark_first_byte;
      for (int i = 0; i < max_chars_per_cell && cell.chars[i] != 0; ++i) out = write_utf8(out, cell.chars[i]);
    }
  }
  row->text_length = static_cast<std::uint32_t>(out - start);
  text_.add(row->text_length);
  std::size_t run_count = 0;
  for (int k = styled_from; k < count;) {
    const std::uint16_t style = cells[k].style;
    int end = k + 1;
    while (end < count && cells[end].style == style) ++end;
    if (style != 0) {
      *runs_.room(1) = Run{static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(end - k), style};
      runs_.add(1);
      ++run_count;
    }
    k = end;
  }
  row->run_count = static_cast<std::uint16_t>(run_count);
}

void History::drop_newest(std::size_t count) {
  for (count = std::min(count, size_); count > 0; --count) {
    const Row& newest = at(size_ - 1);
    text_.drop_back(newest.text_length);
    runs_.drop_back(newest.run_count);
    --size_;
  }
}

void History::cells(std::size_t i, std::vector<Cell>& out) const {
  out.clear();
  const Row& row = at(i);
  const std::string_view text(text_.at(row.text), row.text_length);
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
    for (std::size_t m = 1; m < length && k + m < text.size(); ++m) {
      c = (c << 6) | (static_cast<unsigned char>(text[k + m]) & 0x3fu);
    }
    k += length;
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
  const Run* runs = runs_.at(row.runs);
  for (const Run& run : std::span(runs, row.run_count)) {
    for (std::size_t c = run.column; c < std::size_t{run.column} + run.length && c < out.size(); ++c) {
      out[c].style = run.style;
    }
  }
}

void History::text(std::size_t i, std::string& out) const {
  out.clear();
  const std::string_view text(text_.at(at(i).text), at(i).text_length);
  std::size_t blanks = 0;  // written only when text follows them
  for (const char ch : text) {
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
    Run* runs = runs_.at(at(i).runs);
    for (std::size_t r = 0; r < at(i).run_count; ++r) runs[r].style = renumbered[runs[r].style];
  }
}

}  // namespace term_screen
