// The history of rows that scrolled off the top of the normal screen: its
// numbering, its bound, the rows it gives up, wrapped rows, and what a row
// keeps on its way through it. (What tmux keeps is compared in
// tmux_history_test.)
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "term_screen/screen.h"

namespace {

using term_screen::Screen;

// AddressSanitizer pads and holds back every allocation, and
// ThreadSanitizer's shadow memory grows with what is touched: memory bounds
// are looser under either.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double sanitizer_factor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr double sanitizer_factor = 4;
#else
constexpr double sanitizer_factor = 1;
#endif
#else
constexpr double sanitizer_factor = 1;
#endif

// "r0\r\nr1\r\n...r<count-1>": rows numbered as the Screen numbers them.
std::string numbered_rows(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i == 0 ? "r" : "\r\nr") + std::to_string(i);
  return out;
}

std::vector<std::string> rows(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("r" + std::to_string(i));
  return out;
}

TEST(History, NumbersRowsFromTheFirstTopRowAndGivesUpTheOldest) {
  // 12 rows on a screen of 4 with room for 5 more: rows 0 to 2 given up,
  // 3 to 7 kept, 8 to 11 on the screen.
  Screen screen(10, 4, 5);
  screen.feed(numbered_rows(12));
  const auto contents = screen.contents();
  EXPECT_EQ(contents.top_row, 8u);
  EXPECT_EQ(contents.oldest_row, 3u);
  EXPECT_EQ(screen.history_limit(), 5u);
  struct Case {
    std::string name;
    std::uint64_t first;
    std::size_t count;
    std::uint64_t first_row;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"EverythingFromRowZero", 0, 100, 3, rows(3, 12)},
      {"WithinTheHistory", 5, 2, 5, rows(5, 7)},
      {"AcrossHistoryAndScreen", 6, 4, 6, rows(6, 10)},
      {"TheScreen", 8, 4, 8, rows(8, 12)},
      {"CountPastTheEnd", 10, 100, 10, rows(10, 12)},
      {"PastTheNewestRow", 12, 5, 12, {}},
      {"FarPastTheNewestRow", 1'000'000'000'000, 5, 1'000'000'000'000, {}},
      {"NoRowsAsked", 4, 0, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = screen.history(c.first, c.count);
    EXPECT_EQ(h.first_row, c.first_row);
    EXPECT_EQ(h.lines, c.lines);
    EXPECT_EQ(h.oldest_row, 3u);
    EXPECT_EQ(h.top_row, 8u);
    EXPECT_EQ(h.given_up_rows, 3u);
    EXPECT_TRUE(h.wrapped.empty());
  }
}

TEST(History, WithoutRoomKeepsNothingAndCountsEveryRow) {
  Screen screen(10, 4, 0);
  screen.feed(numbered_rows(12));
  const auto h = screen.history(0, 100);
  EXPECT_EQ(h.lines, rows(8, 12));
  EXPECT_EQ(h.first_row, 8u);
  EXPECT_EQ(h.given_up_rows, 8u);
}

TEST(History, MarksWrappedRowsInHistoryAndScreen) {
  // A 22-character word, a short line, a 12-character word, at 10 columns.
  Screen screen(10, 3);
  screen.feed(std::string(10, 'a') + std::string(10, 'b') + "cc\r\nshort\r\n" + std::string(10, 'x') + "yy");
  const auto contents = screen.contents();
  EXPECT_EQ(contents.lines, (std::vector<std::string>{"short", std::string(10, 'x'), "yy"}));
  EXPECT_EQ(contents.wrapped, (std::vector<std::uint16_t>{1}));
  const auto all = screen.history(0, 10);
  EXPECT_EQ(all.lines,
            (std::vector<std::string>{std::string(10, 'a'), std::string(10, 'b'), "cc", "short", std::string(10, 'x'), "yy"}));
  EXPECT_EQ(all.wrapped, (std::vector<std::uint16_t>{0, 1, 4}));
  const auto part = screen.history(1, 3);
  EXPECT_EQ(part.wrapped, (std::vector<std::uint16_t>{0}));
}

TEST(History, TheAlternateScreenKeepsNoHistory) {
  Screen screen(10, 3);
  screen.feed(numbered_rows(5) + "\x1b[?1049h" + numbered_rows(10));
  const auto contents = screen.contents();
  EXPECT_EQ(contents.top_row, 2u);
  EXPECT_EQ(contents.lines, rows(7, 10));
  EXPECT_EQ(screen.history(0, 100).lines, rows(0, 5));
  screen.feed("\x1b[?1049l");
  EXPECT_EQ(screen.contents().lines, rows(2, 5));
}

TEST(History, RowsKeepTheirTextStylesAndWidthsThroughIt) {
  // Styled text, a wide character, marks, a printed space, cells erased
  // with a background colour between text: scrolled into the history,
  // taken back by a taller screen, rewrapped narrower and back.
  const std::string drawn =
      "\x1b[1;31mred\x1b[m \xe6\xbc\xa2x e\xcc\x81\xcc\x82!\r\n"
      "\x1b[44m\x1b[K\x1b[m\x1b[10Gz \x1b[7;38;2;1;2;3mrev\x1b[m\r\n"
      "\x1b[2;8mhid\x1b[mden\r\n"
      "\xcc\x81plain";
  Screen screen(20, 4);
  screen.feed(drawn);
  const auto before = screen.contents(true);
  screen.feed("\r\n\r\n\r\n\r\n");
  EXPECT_EQ(screen.contents().top_row, 4u);
  EXPECT_EQ(screen.history(0, 4).lines, std::vector<std::string>(before.lines.begin(), before.lines.end()));
  for (const auto& [columns, rows] : {std::pair<std::uint16_t, std::uint16_t>{20, 8}, {9, 8}, {20, 8}}) {
    SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows));
    screen.resize(columns, rows);
    if (columns != 20) continue;
    const auto after = screen.contents(true);
    EXPECT_EQ(after.top_row, 0u);
    for (std::size_t row = 0; row < 4; ++row) {
      EXPECT_EQ(after.lines[row], before.lines[row]) << "row " << row;
      EXPECT_EQ(after.styles[row], before.styles[row]) << "row " << row;
    }
  }
}

TEST(History, RewrapNumbersRowsAnewFromTheOldestKept) {
  // Three 30-character lines at 10 columns: nine rows, seven of them in the
  // history; at 30 columns they are three rows again, one in the history.
  Screen screen(10, 2, 100);
  const std::string a(30, 'a');
  const std::string b(30, 'b');
  const std::string c(30, 'c');
  screen.feed(a + "\r\n" + b + "\r\n" + c);
  EXPECT_EQ(screen.contents().top_row, 7u);
  screen.resize(30, 2);
  const auto h = screen.history(0, 10);
  EXPECT_EQ(h.lines, (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(h.top_row, 1u);
  EXPECT_EQ(h.oldest_row, 0u);
  // Narrower again with room for 3: nine rows, the oldest four given up.
  Screen small(30, 2, 3);
  small.feed(a + "\r\n" + b + "\r\n" + c);
  small.resize(10, 2);
  const auto s = small.history(0, 10);
  EXPECT_EQ(s.given_up_rows, 4u);
  EXPECT_EQ(s.oldest_row, 4u);
  EXPECT_EQ(s.top_row, 7u);
  EXPECT_EQ(s.lines, (std::vector<std::string>{std::string(10, 'b'), std::string(10, 'b'), std::string(10, 'c'),
                                               std::string(10, 'c'), std::string(10, 'c')}));
  EXPECT_EQ(s.wrapped, (std::vector<std::uint16_t>{0, 2, 3}));
}

TEST(History, FullHistoryOfWideRowsStaysSmall) {
  // 20,000 rows of 200 characters, some styled: 10,000 kept in a few MB
  // (as cells they would take 32 MB).
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  Screen screen(200, 50);
  std::string row;
  for (int i = 0; i < 200; ++i) row.push_back(static_cast<char>('a' + i % 26));
  for (int i = 0; i < 20000; ++i) screen.feed((i % 4 == 0 ? "\x1b[32m" + row + "\x1b[m" : row) + "\r\n");
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const auto h = screen.history(0, 1);
  // Row 20,000 is the cursor's, at the bottom of the screen.
  EXPECT_EQ(h.top_row, 20000u - 49);
  EXPECT_EQ(h.oldest_row, 20000u - 49 - 10000);
  EXPECT_EQ(h.lines, std::vector<std::string>{row});
  EXPECT_LT(static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0, 12.0 * sanitizer_factor);
}

}  // namespace
