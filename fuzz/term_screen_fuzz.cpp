// The screen model under arbitrary program output and resizes: it never
// crashes, every row is valid UTF-8 without control bytes, there are exactly
// `rows` rows, the cursor is on the screen, replies stay bounded, the
// history stays within its bound and reads back as the screen shows (its
// last rows are the normal screen's), wrapped rows and style runs are
// within their rows, and how the bytes were cut into feeds changes nothing
// (rows, history, styles) when they are valid UTF-8.
// (With invalid UTF-8 it may: libvterm 0.1.4 keeps a cut-off sequence's
// state across a control byte and a feed boundary, so a stray continuation
// byte shows as U+FFFD or not depending on where the feed was cut. Rows are
// compared without their combining marks: a mark that a read put at the
// start joins the character at a pending wrap in the screen's own cells,
// beyond libvterm's copy of the character's marks, which a later mark
// joined by libvterm then writes back over.)
//
// Input: two bytes choose the first size; then each control byte either
// feeds the next 1..64 bytes (below 0xf0) or resizes to the size that the
// next two bytes choose.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "input_filter.h"
#include "term_screen/screen.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Mostly small sizes (0..31, some below the limits), which run fast; the top
// 8 values spread from 0 past the largest sizes.
std::uint16_t size_from(std::uint8_t byte) {
  return static_cast<std::uint16_t>(byte < 0xf8 ? byte % 32 : (byte - 0xf8) * 80);
}

bool valid_utf8(std::string_view text, bool controls_allowed) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!controls_allowed && (b < 0x20 || b == 0x7f)) return false;
    std::size_t length = 1;
    std::uint32_t c = b;
    if (b >= 0xf0 && b <= 0xf4) {
      length = 4;
      c = b & 0x07;
    } else if (b >= 0xe0 && b <= 0xef) {
      length = 3;
      c = b & 0x0f;
    } else if (b >= 0xc2 && b <= 0xdf) {
      length = 2;
      c = b & 0x1f;
    } else if (b >= 0x80) {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xc0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3f);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

// A small bound, so that fuzzing reaches it.
constexpr std::size_t history_limit = 40;

void check_wrapped(const std::vector<std::uint16_t>& wrapped, std::size_t lines) {
  for (std::size_t i = 0; i < wrapped.size(); ++i) {
    check(wrapped[i] < lines);
    check(i == 0 || wrapped[i - 1] < wrapped[i]);
  }
}

// How many columns a row's text takes, as far as its style runs may reach.
std::size_t text_columns(std::string_view line) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xc0) != 0x80) ++columns;
  }
  return 2 * columns;  // a wide character takes two
}

void check_screen(term_screen::Screen& screen, std::uint16_t columns, std::uint16_t rows) {
  const auto contents = screen.contents(true);
  check(contents.columns == columns && contents.rows == rows);
  check(contents.lines.size() == rows);
  check(contents.cursor_column < columns && contents.cursor_row < rows);
  check(contents.modes == screen.modes());
  for (const std::string& line : contents.lines) {
    check(valid_utf8(line, false));
    check(line.empty() || line.back() != ' ');
  }
  check_wrapped(contents.wrapped, rows);
  check(contents.styles.size() == rows);
  for (std::size_t row = 0; row < rows; ++row) {
    std::size_t end = 0;
    for (const term_screen::StyleRun& run : contents.styles[row]) {
      check(run.length > 0 && run.column >= end);
      end = std::size_t{run.column} + run.length;
      check(end <= columns && end <= text_columns(contents.lines[row]));
    }
  }
  check(contents.top_row - contents.oldest_row <= history_limit);
  const auto kept = screen.history(0, term_screen::Screen::max_history_read);
  check(kept.first_row == contents.oldest_row && kept.oldest_row == contents.oldest_row);
  check(kept.top_row == contents.top_row && kept.given_up_rows == contents.oldest_row);
  check(kept.lines.size() == contents.top_row - contents.oldest_row + rows);
  check_wrapped(kept.wrapped, kept.lines.size());
  for (const std::string& line : kept.lines) check(valid_utf8(line, false));
  if (!contents.modes.alternate_screen) {
    for (std::size_t row = 0; row < rows; ++row) {
      check(kept.lines[kept.lines.size() - rows + row] == contents.lines[row]);
    }
  }
  check(screen.take_replies().size() <= term_screen::Screen::max_pending_reply_bytes);
}

// The rows without their combining marks (valid UTF-8 in).
std::vector<std::string> without_marks(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    std::string kept;
    std::size_t i = 0;
    while (i < line.size()) {
      const auto b = static_cast<unsigned char>(line[i]);
      const std::size_t length = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
      std::uint32_t c = length == 1 ? b : b & (0x3fu >> (length - 1));
      for (std::size_t k = 1; k < length && i + k < line.size(); ++k) {
        c = (c << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3fu);
      }
      if (!term_screen::is_combining_mark(c)) kept.append(line, i, length);
      i += length;
    }
    out.push_back(std::move(kept));
  }
  return out;
}

// The same rows (but for combining marks), history and styles.
void check_same(const term_screen::Screen& a, const term_screen::Screen& b) {
  const auto x = a.contents(true);
  const auto y = b.contents(true);
  check(without_marks(x.lines) == without_marks(y.lines) && x.wrapped == y.wrapped && x.styles == y.styles);
  check(x.top_row == y.top_row && x.oldest_row == y.oldest_row);
  const auto h = a.history(0, term_screen::Screen::max_history_read);
  const auto k = b.history(0, term_screen::Screen::max_history_read);
  check(without_marks(h.lines) == without_marks(k.lines) && h.wrapped == k.wrapped);
}

std::uint16_t clamped(std::uint16_t value, std::uint16_t low, std::uint16_t high) {
  return value < low ? low : value > high ? high : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint16_t columns = size_from(data[0]);
  std::uint16_t rows = size_from(data[1]);
  // `pieces` is fed chunk by chunk; `whole` each run between resizes at once.
  term_screen::Screen pieces(columns, rows, history_limit);
  term_screen::Screen whole(columns, rows, history_limit);
  columns = clamped(columns, term_screen::min_columns, term_screen::max_columns);
  rows = clamped(rows, term_screen::min_rows, term_screen::max_rows);
  std::string run;
  bool all_utf8 = true;
  std::size_t i = 2;
  while (i < size) {
    const std::uint8_t op = data[i++];
    if (op >= 0xf0 && i + 2 <= size) {
      whole.feed(run);
      all_utf8 = all_utf8 && valid_utf8(run, true);
      run.clear();
      if (all_utf8) check_same(pieces, whole);
      check_screen(pieces, columns, rows);
      const std::uint16_t new_columns = size_from(data[i]);
      const std::uint16_t new_rows = size_from(data[i + 1]);
      i += 2;
      pieces.resize(new_columns, new_rows);
      whole.resize(new_columns, new_rows);
      columns = clamped(new_columns, term_screen::min_columns, term_screen::max_columns);
      rows = clamped(new_rows, term_screen::min_rows, term_screen::max_rows);
      continue;
    }
    const std::size_t length = std::min<std::size_t>(op % 64 + 1, size - i);
    const std::string_view chunk(reinterpret_cast<const char*>(data) + i, length);
    i += length;
    pieces.feed(chunk);
    run.append(chunk);
  }
  whole.feed(run);
  check_screen(pieces, columns, rows);
  if (!all_utf8 || !valid_utf8(run, true)) return 0;
  check_same(pieces, whole);
  const auto a = pieces.contents();
  const auto b = whole.contents();
  check(a.cursor_row == b.cursor_row && a.cursor_column == b.cursor_column);
  check(a.modes == b.modes);
  return 0;
}
