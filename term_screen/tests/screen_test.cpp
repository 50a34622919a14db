// The Screen's own contract: replies to queries, modes, sizes, the hash.
// What the rows show is checked against tmux in tmux_differential_test.
#include "term_screen/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using term_screen::Screen;
using term_screen::ScreenModes;

TEST(ScreenReplies, AnswersQueriesInOrderAndEmptiesTheStore) {
  struct Case {
    std::string name;
    std::string fed;
    std::string replies;
  };
  const std::vector<Case> cases = {
      {"CursorPositionIsOneBased", "\x1b[5;12H\x1b[6n", "\x1b[5;12R"},
      {"CursorPositionAtHome", "\x1b[6n", "\x1b[1;1R"},
      {"DeviceStatus", "\x1b[5n", "\x1b[0n"},
      {"PrimaryDeviceAttributes", "\x1b[c", "\x1b[?1;2c"},
      {"SecondaryDeviceAttributes", "\x1b[>c", "\x1b[>0;100;0c"},
      {"SeveralInOrder", "\x1b[6n\x1b[2;3H\x1b[6n\x1b[5n", "\x1b[1;1R\x1b[2;3R\x1b[0n"},
      {"PrintedTextIsNoReply", "hello\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen(80, 24);
    screen.feed(c.fed);
    EXPECT_EQ(screen.take_replies(), c.replies);
    EXPECT_EQ(screen.take_replies(), "");
  }
}

TEST(ScreenReplies, QuerySplitAcrossFeedsIsAnsweredOnce) {
  Screen screen(80, 24);
  screen.feed("\x1b[3;4H\x1b");
  screen.feed("[");
  screen.feed("6");
  EXPECT_EQ(screen.take_replies(), "");
  screen.feed("n");
  EXPECT_EQ(screen.take_replies(), "\x1b[3;4R");
}

TEST(ScreenReplies, KeepsOnlyTheNewestBytesWithinTheBound) {
  Screen screen(80, 24);
  std::string queries;
  for (int i = 0; i < 20000; ++i) queries += "\x1b[5n";  // 4 reply bytes each
  screen.feed(queries);
  screen.feed("\x1b[7;8H\x1b[6n");
  const std::string replies = screen.take_replies();
  EXPECT_EQ(replies.size(), Screen::max_pending_reply_bytes);
  EXPECT_TRUE(replies.ends_with("\x1b[0n\x1b[7;8R"));
}

TEST(ScreenModes, FollowTheSequencesThatSetAndResetThem) {
  struct Case {
    std::string name;
    std::string fed;
    ScreenModes modes;
  };
  const auto with = [](auto change) {
    ScreenModes m;
    change(m);
    return m;
  };
  const std::vector<Case> cases = {
      {"Defaults", "", ScreenModes{}},
      {"CursorHidden", "\x1b[?25l", with([](ScreenModes& m) { m.cursor_visible = false; })},
      {"CursorShownAgain", "\x1b[?25l\x1b[?25h", ScreenModes{}},
      {"Alternate1049", "\x1b[?1049h", with([](ScreenModes& m) { m.alternate_screen = true; })},
      {"Alternate1047", "\x1b[?1047h", with([](ScreenModes& m) { m.alternate_screen = true; })},
      {"Alternate47", "\x1b[?47h", with([](ScreenModes& m) { m.alternate_screen = true; })},
      {"AlternateLeft", "\x1b[?1049h\x1b[?1049l", ScreenModes{}},
      {"ApplicationCursorKeys", "\x1b[?1h", with([](ScreenModes& m) { m.application_cursor_keys = true; })},
      {"NormalCursorKeys", "\x1b[?1h\x1b[?1l", ScreenModes{}},
      {"ApplicationKeypad", "\x1b=", with([](ScreenModes& m) { m.application_keypad = true; })},
      {"NumericKeypad", "\x1b=\x1b>", ScreenModes{}},
      {"BracketedPaste", "\x1b[?2004h", with([](ScreenModes& m) { m.bracketed_paste = true; })},
      {"BracketedPasteOff", "\x1b[?2004h\x1b[?2004l", ScreenModes{}},
      {"SeveralInOneSequence", "\x1b[?1;2004;25h\x1b[?25l", with([](ScreenModes& m) {
         m.application_cursor_keys = true;
         m.bracketed_paste = true;
         m.cursor_visible = false;
       })},
      {"FullResetClearsAll", "\x1b[?1;2004;1049h\x1b=\x1b[?25l\x1b" "c", ScreenModes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen(80, 24);
    screen.feed(c.fed);
    EXPECT_EQ(screen.modes(), c.modes);
    EXPECT_EQ(screen.contents().modes, c.modes);
    // Reading the modes sends nothing to the program.
    EXPECT_EQ(screen.take_replies(), "");
  }
}

TEST(ScreenModes, SequenceSplitAcrossFeeds) {
  Screen screen(80, 24);
  for (const char byte : std::string("\x1b[?2004;1h")) {
    EXPECT_FALSE(screen.modes().bracketed_paste);
    screen.feed(std::string(1, byte));
  }
  EXPECT_TRUE(screen.modes().bracketed_paste);
  EXPECT_TRUE(screen.modes().application_cursor_keys);
}

TEST(ScreenSize, ClampsToTheLimitsAndKeepsTheCursorInRange) {
  struct Case {
    std::uint16_t columns, rows;
    std::uint16_t want_columns, want_rows;
  };
  const std::vector<Case> cases = {
      {0, 0, 2, 2}, {1, 1, 2, 2}, {2, 2, 2, 2}, {80, 24, 80, 24}, {500, 200, 500, 200}, {65535, 65535, 500, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
    for (const bool by_resize : {false, true}) {
      Screen screen = by_resize ? Screen(80, 24) : Screen(c.columns, c.rows);
      screen.feed("\x1b[999;999H" + std::string(600, 'x'));
      if (by_resize) screen.resize(c.columns, c.rows);
      const auto contents = screen.contents();
      EXPECT_EQ(contents.columns, c.want_columns);
      EXPECT_EQ(contents.rows, c.want_rows);
      EXPECT_EQ(contents.lines.size(), c.want_rows);
      EXPECT_LT(contents.cursor_column, contents.columns);
      EXPECT_LT(contents.cursor_row, contents.rows);
    }
  }
}

TEST(ScreenSize, CursorSavedBeforeShrinkingIsRestoredOnTheScreen) {
  for (const std::string restore : {"\x1b" "8", "\x1b[?1048l"}) {
    SCOPED_TRACE(restore);
    Screen screen(80, 24);
    screen.feed("\x1b[20;70H" + std::string(restore == "\x1b" "8" ? "\x1b" "7" : "\x1b[?1048h"));
    screen.resize(10, 5);
    screen.feed(restore + "X");
    const auto contents = screen.contents();
    EXPECT_EQ(contents.lines, (std::vector<std::string>{"", "", "", "", "         X"}));
    EXPECT_EQ(contents.cursor_row, 4);
    EXPECT_EQ(contents.cursor_column, 9);
  }
}

TEST(ScreenContents, RowsAreTrimmedTextWithWideAndCombiningCharacters) {
  Screen screen(10, 3);
  // A printed trailing space, a wide character (one cell pair), a combining
  // acute accent after its base.
  screen.feed("ab  \r\n\xe6\xbc\xa2x e\xcc\x81\x1b[3;3H");
  const auto contents = screen.contents();
  EXPECT_EQ(contents.lines, (std::vector<std::string>{"ab", "\xe6\xbc\xa2x e\xcc\x81", ""}));
  EXPECT_EQ(contents.cursor_row, 2);
  EXPECT_EQ(contents.cursor_column, 2);
}

TEST(ScreenFeed, HowTheBytesAreCutChangesNothing) {
  // Text before and after characters of two, three and four bytes, a
  // combining mark, a wide character, colour, a mode, a query, a title.
  const std::string sample =
      "ab\xc3\xa9" "c\xe6\xbc\xa2" "d\xf0\x9f\x98\x80" "e\xcc\x81 \x1b[31mred\x1b[0m\r\n"
      "\x1b[?2004;1h\x1b[6n\x1b]2;t\xc3\xa9tle\x07z\xe2\x94\x80\xe2\x94\x80";
  Screen whole(20, 4);
  whole.feed(sample);
  const auto expected = whole.contents();
  const std::string expected_replies = whole.take_replies();
  ASSERT_EQ(expected.lines[0], "ab\xc3\xa9" "c\xe6\xbc\xa2" "d\xf0\x9f\x98\x80" "e\xcc\x81 red");
  for (std::size_t cut = 1; cut < sample.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Screen two(20, 4);
    two.feed(sample.substr(0, cut));
    two.feed(sample.substr(cut));
    const auto got = two.contents();
    EXPECT_EQ(got.lines, expected.lines);
    EXPECT_EQ(got.cursor_column, expected.cursor_column);
    EXPECT_EQ(got.modes, expected.modes);
    EXPECT_EQ(two.take_replies(), expected_replies);
  }
  Screen bytewise(20, 4);
  for (const char byte : sample) bytewise.feed(std::string_view(&byte, 1));
  EXPECT_EQ(bytewise.contents().lines, expected.lines);
}

TEST(ScreenFeed, RepeatWithNothingToRepeatReturns) {
  // The library under the model loops for ever on a repeat with nothing
  // printed before it; a program's output must never hang the model.
  for (const std::string bytes : {"\x1b[b", "\x1b[1m\x1b[5b", "\xcc\x81\x1b[b", "\x1b[65535b", "\x1b.[b", "\x1b#[3b", "\x1b\xd0[0b", "\x1b[\x7f" "b"}) {
    Screen screen(20, 4);
    screen.feed(bytes + "ok");
    EXPECT_EQ(screen.contents().lines[0], "ok");
  }
}

TEST(ScreenFeed, SequencesWithTooManyParametersAreDroppedWhole) {
  // libvterm writes the parameters past 16 beyond its array; the model
  // drops such a sequence whole, however it is cut, and shows what follows.
  const std::string many(40, ';');
  for (const std::string& sequence : {"\x1b[" + many + "m", "\x1b[?" + many + "h", "\x1b[>" + many + "c",
                                     "\x1b[" + std::string(40, ':') + "m", std::string("\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17H")}) {
    for (std::size_t cut = 0; cut <= sequence.size(); cut += 7) {
      Screen screen(20, 4);
      screen.feed("a" + sequence.substr(0, cut));
      screen.feed(sequence.substr(cut) + "b");
      EXPECT_EQ(screen.contents().lines[0], "ab") << testing::PrintToString(sequence) << " cut at " << cut;
    }
  }
  Screen screen(20, 4);
  screen.feed("\x1b[" + many + "\x1b[1mok");  // a new sequence ends the dropping
  EXPECT_EQ(screen.contents().lines[0], "ok");
}

TEST(ScreenSize, NewSizeEndsTheMargins) {
  // As tmux shows it: after the resize, line feeds scroll the whole screen,
  // not rows 2 to 3.
  Screen screen(10, 6);
  screen.feed("\x1b[2;3r");
  screen.resize(10, 8);
  screen.feed("\x1b[3;1Hx\n\n\ny");
  const auto contents = screen.contents();
  EXPECT_EQ(contents.lines, (std::vector<std::string>{"", "", "x", "", "", " y", "", ""}));
  EXPECT_EQ(contents.cursor_row, 5);
  EXPECT_EQ(contents.cursor_column, 2);
}

TEST(ScreenFeed, CombiningMarkAfterTheLastColumnInALaterFeed) {
  // A read may end right after a character that filled the row; the mark
  // that follows in the next read still joins it.
  for (const std::string before : {"", "\x1b(B"}) {
    Screen screen(10, 3);
    screen.feed(before + "abcdefghie");
    screen.feed("\xcc\x81\xcc\x8a");
    screen.feed("x");
    EXPECT_EQ(screen.contents().lines, (std::vector<std::string>{"abcdefghie\xcc\x81\xcc\x8a", "x", ""}));
  }
}

TEST(ScreenFeed, TakesMegabytesOfTextInOneFeed) {
  // One run of text without a control byte, four times the size of a
  // thread's stack once decoded: groups of 8 cells (five letters, a
  // two-byte and a wide three-byte character), ten to a row.
  const std::string group = "abcde\xc3\xa9\xe6\xbc\xa2";
  std::string text;
  for (int i = 0; i < 320000; ++i) text += group;
  Screen screen(80, 4);
  screen.feed(text + "\r\nend");
  std::string row;
  for (int i = 0; i < 10; ++i) row += group;
  EXPECT_EQ(screen.contents().lines, (std::vector<std::string>{row, row, row, "end"}));
}

TEST(ScreenHash, IsFnv1aOverRowsJoinedByNewline) {
  // FNV-1a 64 reference values: the empty input is the offset basis, "a"
  // and "a\nb" computed by the published algorithm.
  EXPECT_EQ(term_screen::screen_text_hash({}), 0xcbf29ce484222325ULL);
  EXPECT_EQ(term_screen::screen_text_hash({"a"}), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(term_screen::screen_text_hash({"a", "b"}), term_screen::screen_text_hash({"a\nb"}));
  EXPECT_NE(term_screen::screen_text_hash({"a", ""}), term_screen::screen_text_hash({"a"}));
  EXPECT_EQ(term_screen::hash_hex(0xcbf29ce484222325ULL), "cbf29ce484222325");
  EXPECT_EQ(term_screen::hash_hex(0x1ULL), "0000000000000001");
}

TEST(ScreenHash, EqualScreensHashEqualWhateverDrewThem) {
  Screen direct(20, 3);
  direct.feed("one\r\ntwo");
  Screen redrawn(20, 3);
  redrawn.feed("xxxxx\x1b[2J\x1b[2;1Htwo\x1b[1;1Hone   ");
  EXPECT_EQ(term_screen::screen_text_hash(direct.contents().lines),
            term_screen::screen_text_hash(redrawn.contents().lines));
}

}  // namespace
