// The history against tmux: the same bytes shown in a tmux pane and fed to
// a Screen must keep the same rows, history and screen alike (tmux's
// capture-pane -S -), through long outputs and rewrapping resizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_cases.h"
#include "term_screen/screen.h"
#include "tmux_pane.h"

namespace {

using term_screen::Screen;
using term_screen_test::ScriptedCase;

class TmuxHistory : public testing::TestWithParam<ScriptedCase> {};

TEST_P(TmuxHistory, KeptRowsMatchTmux) {
  const ScriptedCase& c = GetParam();
  const auto pane = term_screen_test::tmux_capture(c.bytes, c.size, c.resizes, {.history = true});
  ASSERT_TRUE(pane.has_value()) << "tmux did not show the bytes";
  Screen screen(c.size.columns, c.size.rows);
  screen.feed(c.bytes);
  for (const auto& to : c.resizes) screen.resize(to.columns, to.rows);
  const auto kept = screen.history(0, Screen::max_history_read);
  ASSERT_EQ(kept.given_up_rows, 0u);
  EXPECT_EQ(kept.lines, pane->lines);
}

std::vector<ScriptedCase> history_cases() {
  // Lines of wide characters and words that wrap at the edge.
  std::string wide;
  for (int i = 0; i < 300; ++i) {
    wide += std::to_string(i) + (i % 3 == 0 ? std::string(37, 'w') : "\xe6\xbc\xa2\xe5\xad\x97 x") + "\r\n";
  }
  return {
      {"LongLog", term_screen_test::numbered_lines(3000, 50), {80, 24}},
      {"LongLogRewrapped", term_screen_test::numbered_lines(3000, 50), {80, 24}, {{40, 24}, {80, 24}, {33, 10}}},
      {"WrappedAndWideRows", wide, {30, 8}, {{17, 8}}},
      {"ShorterAndTaller", term_screen_test::numbered_lines(100, 20), {80, 24}, {{80, 5}, {80, 40}}},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, TmuxHistory, testing::ValuesIn(history_cases()),
                         [](const testing::TestParamInfo<ScriptedCase>& p) { return p.param.name; });

}  // namespace
