// The screen against tmux: the same bytes shown in a tmux pane and fed to a
// Screen must give the same rows (trailing blanks aside) and the same
// cursor. Where libvterm and tmux genuinely disagree, the case says why and
// states what the Screen shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term_screen/screen.h"
#include "tmux_pane.h"

namespace {

using term_screen::Screen;
using term_screen_test::PaneSize;
using term_screen_test::tmux_capture;

std::string numbered_lines(int count, int width) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = "line" + std::to_string(i) + ":";
    while (static_cast<int>(line.size()) < width) line.push_back(static_cast<char>('a' + (line.size() + static_cast<std::size_t>(i)) % 26));
    out += line;
    if (i + 1 < count) out += "\r\n";
  }
  return out;
}

struct Shown {
  std::vector<std::string> lines;
  int cursor_column;
  int cursor_row;
};

struct DifferentialCase {
  std::string name;
  std::string bytes;
  PaneSize size;
  std::optional<PaneSize> resize_to = std::nullopt;
  // Set where libvterm and tmux disagree: why, and what the Screen shows.
  std::string_view differs_because = {};
  Shown screen_shows = {};
};

std::vector<std::string> padded(std::vector<std::string> lines, std::size_t rows) {
  lines.resize(rows);
  return lines;
}

std::vector<DifferentialCase> cases() {
  const std::string full_80x24 = numbered_lines(24, 80);
  return {
      {"CursorMoves",
       "abc\x1b[5;10Hxyz\x1b[2Aq\x1b[3Cr\x1b[10Ds\x1b[Bt\x1b[999;999Hz\x1b[Hh"
       "\x1b[12Gg\x1b[7dd\x1b[2Ee\x1b[Ff\x1b[3;3fp",
       {80, 24}},
      {"EraseInLine",
       numbered_lines(4, 40) + "\x1b[1;10H\x1b[K\x1b[2;10H\x1b[1K\x1b[3;10H\x1b[2K\x1b[4;5H\x1b[0K", {80, 24}},
      {"EraseInDisplayBelow", numbered_lines(6, 30) + "\x1b[3;5H\x1b[J", {80, 24}},
      {"EraseInDisplayAbove", numbered_lines(6, 30) + "\x1b[3;5H\x1b[1J", {80, 24}},
      {"EraseInDisplayAll", numbered_lines(6, 30) + "\x1b[3;5H\x1b[2Jx", {80, 24}},
      {"ScrollRegion",
       numbered_lines(10, 20) + "\x1b[3;6r\x1b[6;1H\nA\nB\x1b[3;1H\x1bMC\x1b[2SD\x1b[1TE\x1b[r\x1b[10;1HF", {80, 10}},
      {"InsertDeleteLines",
       numbered_lines(10, 20) + "\x1b[3;1H\x1b[2L\x1b[7;1H\x1b[1M\x1b[2;8r\x1b[5;1H\x1b[3L\x1b[4M\x1b[r", {80, 10}},
      {"InsertDeleteCharacters",
       numbered_lines(3, 30) + "\x1b[1;5H\x1b[3@\x1b[2;5H\x1b[4P\x1b[3;5H\x1b[6X\x1b[1;78H\x1b[5@Z", {80, 5}},
      {"AlternateScreenAndBack", "primary\r\nscreen\x1b[?1049h\x1b[2J\x1b[Halternate\x1b[?1049l!", {80, 24}},
      {"AlternateScreenStays", "primary\x1b[?1049h\x1b[Halt\x1b[5;5Hscreen", {80, 24}},
      {"AlternateScreenInCombinedModes", "primary\x1b[?25;1049hX", {80, 24}},
      {"AlternateScreen47AndBack", "primary\x1b[?47h\x1b[Halt\x1b[?47lY", {80, 24}},
      {"FullResetInAlternateScreen", "primary\x1b[?1049halt\x1b" "cX", {80, 24}},
      {"WrapAtLastColumn", std::string(80, 'w') + "X" + "\r\n" + std::string(79, 'y') + "YZ", {80, 6}},
      {"PendingWrapThenCarriageReturn", std::string(80, 'p') + "\rQ", {80, 6}},
      {"PendingWrapCursor", std::string(80, 'p'), {80, 6}},
      {"PendingWrapThenCursorMove", std::string(80, 'p') + "\x1b[1D" + "q", {80, 6}, std::nullopt,
       "tmux keeps the cursor one past the last column while a wrap is pending, so moving left "
       "by one lands on the last column; libvterm, like xterm, keeps it on the last column and "
       "moves to the one before",
       {padded({std::string(78, 'p') + "qp"}, 6), 79, 0}},
      {"WrapScrollsAtBottom", numbered_lines(4, 10) + "\x1b[4;1H" + std::string(82, 'z'), {80, 4}},
      {"Tabs",
       "a\tb\tc\r\n\t\t\tx\r\n0123\x1bH\r\x1b[2g\t|\x1b[4;20H\x1b[2Zb\x1b[3g\r\n\t|\r\n" +
           std::string(75, '.') + "\t\tT",
       {80, 6}},
      {"ForwardTabulation", "a\x1b[2Ib", {80, 4}, std::nullopt,
       "tmux 3.3 takes no CSI I (cursor forward tabulation) and leaves the cursor; libvterm "
       "moves it to the second tab stop as xterm does",
       {padded({"a               b"}, 4), 17, 0}},
      {"WideCharacters", "\xe6\xbc\xa2\xe5\xad\x97 wide\r\n" + std::string(79, '-') + "\xe6\xbc\xa2" + "\r\n\xf0\x9f\x98\x80!", {80, 6}},
      {"CombiningCharacters", "e\xcc\x81t\xc3\xa9 a\xcc\x8a\xcc\x81 x", {80, 4}},
      {"InvalidUtf8", "a\xff" "b\xc3(c\xe6\xbc" "d\xed\xa0\x80" "e", {80, 4}, std::nullopt,
       "tmux drops bytes that are not UTF-8; libvterm, like xterm, shows U+FFFD for each "
       "invalid sequence (a lone byte, a cut sequence, an encoded surrogate)",
       {padded({"a\xef\xbf\xbd" "b\xef\xbf\xbd(c\xef\xbf\xbd" "d\xef\xbf\xbd" "e"}, 4), 10, 0}},
      {"UnterminatedEscapeAtEnd", "hello\r\nworld\x1b[3", {80, 4}},
      {"LoneEscapeAtEnd", "hello\x1b", {80, 4}},
      {"ResizeFullScreenTo2x2", full_80x24, {80, 24}, PaneSize{2, 2},
       "tmux rewraps the text to the new width and shows the end of the last line; libvterm "
       "cuts each row at the new width, keeping the rows up to the cursor",
       {{"li", "li"}, 1, 1}},
      {"ResizeFullScreenTo500x200", full_80x24, {80, 24}, PaneSize{500, 200}},
      {"FullScreenAt500x200", numbered_lines(200, 500), {500, 200}},
      {"FullScreenAt2x2", "abcd\r\nef", {2, 2}},
  };
}

class TmuxDifferential : public testing::TestWithParam<DifferentialCase> {};

TEST_P(TmuxDifferential, RowsAndCursorMatchTmux) {
  const DifferentialCase& c = GetParam();
  const auto pane = tmux_capture(c.bytes, c.size, c.resize_to);
  ASSERT_TRUE(pane.has_value()) << "tmux did not show the bytes";
  const PaneSize size = c.resize_to.value_or(c.size);

  Screen screen(c.size.columns, c.size.rows);
  screen.feed(c.bytes);
  if (c.resize_to) screen.resize(c.resize_to->columns, c.resize_to->rows);
  const auto contents = screen.contents();
  const Shown shown{contents.lines, contents.cursor_column, contents.cursor_row};

  if (!c.differs_because.empty()) {
    SCOPED_TRACE(c.differs_because);
    EXPECT_EQ(shown.lines, c.screen_shows.lines);
    EXPECT_EQ(shown.cursor_column, c.screen_shows.cursor_column);
    EXPECT_EQ(shown.cursor_row, c.screen_shows.cursor_row);
    // Still a difference: otherwise the case belongs with the agreeing ones.
    EXPECT_TRUE(pane->lines != shown.lines || pane->cursor_x != shown.cursor_column);
    return;
  }
  EXPECT_EQ(shown.lines, pane->lines);
  // While a wrap is pending, tmux reports the cursor one past the last
  // column; the Screen reports the last column, where the cursor is drawn.
  EXPECT_EQ(shown.cursor_column, std::min(pane->cursor_x, size.columns - 1));
  EXPECT_EQ(shown.cursor_row, pane->cursor_y);
}

INSTANTIATE_TEST_SUITE_P(Cases, TmuxDifferential, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<DifferentialCase>& p) { return p.param.name; });

}  // namespace
