// The screen against tmux: the same bytes shown in a tmux pane and fed to a
// Screen must give the same rows (trailing blanks aside) and the same
// cursor. Where libvterm and tmux genuinely disagree, the difference says
// why and states what the Screen shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "scripted_cases.h"
#include "term_screen/screen.h"
#include "tmux_pane.h"

namespace {

using term_screen::Screen;
using term_screen_test::PaneSize;
using term_screen_test::ScriptedCase;

struct Shown {
  std::vector<std::string> lines;
  int cursor_column;
  int cursor_row;
};

struct Difference {
  std::string_view because;
  Shown screen_shows;
};

std::vector<std::string> padded(std::vector<std::string> lines, std::size_t rows) {
  lines.resize(rows);
  return lines;
}

// The last 12 of 24 numbered 80-column lines, cut at 40 columns, on 30 rows.
std::vector<std::string> alternate_screen_cut() {
  std::vector<std::string> all;
  std::istringstream in(term_screen_test::numbered_lines(24, 80));
  for (std::string line; std::getline(in, line);) all.push_back(line.substr(0, 40));
  std::vector<std::string> shown(all.begin() + 12, all.end());
  for (std::string& line : shown) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return padded(shown, 30);
}

const std::map<std::string, Difference>& differences() {
  static const std::map<std::string, Difference> table = {
      {"LineDrawingCharset",
       {"tmux keeps line-drawing cells as the letters the program sent, with a flag, and "
        "capture-pane prints the letters; the Screen shows the box-drawing characters a "
        "person sees",
        {padded({"\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x80\xe2\x94\x90", "\xe2\x94\x82  \xe2\x94\x82",
                 "\xe2\x94\x94\xe2\x94\x80\xe2\x94\x80\xe2\x94\x98ok"},
                4),
         6, 2}}},
      {"ForwardTabulation",
       {"tmux 3.3 takes no CSI I (cursor forward tabulation) and leaves the cursor; libvterm "
        "moves it to the second tab stop as xterm does",
        {padded({"a               b"}, 4), 17, 0}}},
      {"InvalidUtf8",
       {"tmux drops bytes that are not UTF-8; libvterm, like xterm, shows U+FFFD for each "
        "invalid sequence (a lone byte, a cut sequence, an encoded surrogate)",
        {padded({"a\xef\xbf\xbd" "b\xef\xbf\xbd(c\xef\xbf\xbd" "d\xef\xbf\xbd" "e"}, 4), 10, 0}}},
      {"WideCharacterOverwritten",
       {"writing over the second half of a wide character: tmux keeps the first half, so the "
        "row shows the wide character and then the new one, a cell further right than written; "
        "the Screen blanks the first half as xterm does, so every character keeps its column",
        {padded({" xy"}, 4), 3, 0}}},
      {"ResizeInTheAlternateScreen",
       {"the alternate screen is not rewrapped: tmux keeps the cells past a narrower width and "
        "shows them again when the screen gets wider, cursor included; the Screen cuts them, as "
        "xterm does (a program on the alternate screen redraws it after a resize anyway)",
        {alternate_screen_cut(), 39, 11}}},
  };
  return table;
}

class TmuxDifferential : public testing::TestWithParam<ScriptedCase> {};

TEST_P(TmuxDifferential, RowsAndCursorMatchTmux) {
  const ScriptedCase& c = GetParam();
  const auto pane = term_screen_test::tmux_capture(c.bytes, c.size, c.resizes);
  ASSERT_TRUE(pane.has_value()) << "tmux did not show the bytes";
  const PaneSize size = c.final_size();

  Screen screen(c.size.columns, c.size.rows);
  screen.feed(c.bytes);
  for (const PaneSize& to : c.resizes) screen.resize(to.columns, to.rows);
  const auto contents = screen.contents();
  const Shown shown{contents.lines, contents.cursor_column, contents.cursor_row};

  if (const auto found = differences().find(c.name); found != differences().end()) {
    const Difference& d = found->second;
    SCOPED_TRACE(d.because);
    EXPECT_EQ(shown.lines, d.screen_shows.lines);
    EXPECT_EQ(shown.cursor_column, d.screen_shows.cursor_column);
    EXPECT_EQ(shown.cursor_row, d.screen_shows.cursor_row);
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

INSTANTIATE_TEST_SUITE_P(Cases, TmuxDifferential, testing::ValuesIn(term_screen_test::scripted_cases()),
                         [](const testing::TestParamInfo<ScriptedCase>& p) { return p.param.name; });

}  // namespace
