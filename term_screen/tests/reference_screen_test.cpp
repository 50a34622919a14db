// The Screen's own cell store against libvterm's screen layer, which it
// replaces for speed: random programs of cursor moves, erases, scrolls,
// insertions and deletions, top, bottom, left and right margins, modes and
// text must show the same rows and cursor through both. (No wide
// characters: where one is broken in half the Screen blanks the other half
// as xterm does; see the tmux test.)
#include <gtest/gtest.h>
#include <vterm.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "term_screen/screen.h"
#include "utf8.h"

namespace {

std::vector<std::string> reference_rows(std::string_view bytes, int columns, int rows, VTermPos& cursor) {
  VTerm* vt = vterm_new(rows, columns);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  vterm_input_write(vt, bytes.data(), bytes.size());
  std::vector<std::string> lines;
  std::vector<std::uint32_t> chars(static_cast<std::size_t>(columns) * VTERM_MAX_CHARS_PER_CELL);
  for (int row = 0; row < rows; ++row) {
    const std::size_t n = vterm_screen_get_chars(screen, chars.data(), chars.size(), VTermRect{row, row + 1, 0, columns});
    std::string line;
    for (std::size_t i = 0; i < n; ++i) term_screen::append_utf8(line, chars[i]);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
  vterm_free(vt);
  return lines;
}

std::string random_program(std::mt19937& random, int length, int rows) {
  static const std::array<std::string_view, 48> pieces = {
      "\x1b[H", "\x1b[5;7H", "\x1b[2A", "\x1b[3B", "\x1b[4C", "\x1b[9D", "\x1b[3G", "\x1b[4d", "\x1b[E", "\x1b[2F",
      "\x1b[K", "\x1b[1K", "\x1b[2K", "\x1b[J", "\x1b[1J", "\x1b[2J", "\x1b[3L", "\x1b[2M", "\x1b[4@", "\x1b[3P",
      "\x1b[5X", "\x1b[2;6r", "\x1b[r", "\x1b[3;20r", "\x1b[2S", "\x1b[T", "\x1bM", "\x1b" "D", "\x1b" "E",
      "\r\n", "\n", "\r", "\t", "\b", "\x1b[4h", "\x1b[4l", "\x1b[?6h", "\x1b[?6l", "\x1b" "7", "\x1b" "8",
      "\x1b[?1049h", "\x1b[?1049l", "\x1b[?7l", "\x1b[?7h",
      // left and right margins: scrolls that are not full width
      "\x1b[?69h", "\x1b[?69l", "\x1b[3;15s", "\x1b[2;40s",
  };
  static const std::array<std::string_view, 6> texts = {
      "hello", "x", "0123456789abcdefghijklmnopqrstuvwxyz", "\xc3\xa9t\xc3\xa9", "e\xcc\x81", "  spaced  "};
  // Where the Screen does as tmux does and libvterm does not, the program
  // keeps out of the way: no vertical moves, line or character insertions
  // or deletions while top and bottom margins are set (tmux keeps a cursor
  // in the margins and acts on the whole screen outside them), no margins that
  // leave no room (tmux ignores them), no reset of the alternate screen
  // outside it (tmux keeps the cursor), and a move right before a
  // backspace, a move left, an erase to the end of the line, an insertion,
  // deletion or erasure of characters (with a wrap pending, tmux takes the
  // cursor as past the last column; a backspace at the start of a row that
  // continues the one above goes up to it). The tmux test covers those.
  static const std::array<std::string_view, 6> past_the_end = {"\b",     "\x1b[9D", "\x1b[K",
                                                               "\x1b[4@", "\x1b[3P", "\x1b[5X"};
  static const std::array<std::string_view, 8> vertical = {"\x1b[2A", "\x1b[3B", "\x1b[E",  "\x1b[2F",
                                                           "\x1b[3L", "\x1b[2M", "\x1b[4@", "\x1b[3P"};
  std::string out;
  bool margins = false;
  bool alternate = false;
  for (int i = 0; i < length; ++i) {
    if (random() % 3 == 0) {
      out += texts[random() % texts.size()];
      continue;
    }
    const std::string_view piece = pieces[random() % pieces.size()];
    const bool sets_margins = piece == "\x1b[2;6r" || piece == "\x1b[3;20r";
    if (sets_margins && rows < 4) continue;
    if (margins && std::find(vertical.begin(), vertical.end(), piece) != vertical.end()) continue;
    if (piece == "\x1b[?1049l" && !alternate) continue;
    if (sets_margins) margins = true;
    if (piece == "\x1b[r") margins = false;
    if (piece == "\x1b[?1049h") alternate = true;
    if (piece == "\x1b[?1049l") alternate = false;
    if (std::find(past_the_end.begin(), past_the_end.end(), piece) != past_the_end.end()) out += "\x1b[C";
    out += piece;
  }
  return out;
}

TEST(ReferenceScreen, RandomProgramsShowAsInLibvtermsScreenLayer) {
  std::mt19937 random(2026);
  const std::array<std::pair<int, int>, 4> sizes = {{{80, 24}, {20, 6}, {2, 2}, {133, 41}}};
  for (int program = 0; program < 400; ++program) {
    const auto [columns, rows] = sizes[static_cast<std::size_t>(program) % sizes.size()];
    const std::string bytes = random_program(random, 60, rows);
    SCOPED_TRACE("program " + std::to_string(program));
    VTermPos cursor{};
    const auto expected = reference_rows(bytes, columns, rows, cursor);
    term_screen::Screen screen(static_cast<std::uint16_t>(columns), static_cast<std::uint16_t>(rows));
    screen.feed(bytes);
    const auto contents = screen.contents();
    ASSERT_EQ(contents.lines, expected);
    ASSERT_EQ(contents.cursor_row, cursor.row);
    ASSERT_EQ(contents.cursor_column, std::min(cursor.col, columns - 1));
  }
}

}  // namespace
