/*
 * Checks three pieces of the attach channel. draw_screen must redraw a term_screen model exactly,
 * even over stale content. AttachMessageReader must rebuild keystroke, window and detach messages
 * however the byte stream is split, and refuse malformed streams. parse_attach_line must clamp or
 * reject the size on an ATTACH line and ignore other lines.
 */
#include "channels/attach_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term_screen/screen.h"

namespace harnex {
namespace {

// The drawn screen, fed to a fresh model of the same size, shows the same
// rows, styles and cursor as the model it was drawn from.
TEST(AttachProtocol, DrawnScreenRedrawsTheSameRowsStylesAndCursor) {
  // Three programs: styled text with colors, underline, reverse video and multi-byte characters; a
  // cleared screen with cursor moves, direct and indexed colors and a cursor-visibility change;
  // and the empty program, whose source screen stays blank.
  const char* programs[] = {
      ("plain\r\n\x1b[1;31mbold red\x1b[0m then \x1b[4;38;5;200munder\x1b[0m\r\n"
       "\x1b[44m  blue bg  \x1b[K\x1b[0m\r\nwide \xe4\xb8\xad\xe6\x96\x87 \x1b[7mrev\x1b[0m"),
      "\x1b[2J\x1b[5;10H\x1b[38;2;1;2;3;48;5;9mrgb\x1b[0m\x1b[?25l\x1b[3;4Hx",
      "",
  };
  for (const char* program : programs) {
    term_screen::Screen source(40, 8);
    source.feed(program);
    const auto before = source.contents(true);
    term_screen::Screen copy(40, 8);
    // The copy is dirtied first so the drawing has to erase stale text and styles; a drawing that
    // only painted cells onto a blank screen would fail here.
    copy.feed("leftover text everywhere\r\n\x1b[45mstyled\x1b[0m");  // what the terminal showed before
    copy.feed(draw_screen(before));
    const auto after = copy.contents(true);
    EXPECT_EQ(after.lines, before.lines) << program;
    EXPECT_EQ(after.styles, before.styles) << program;
    EXPECT_EQ(after.cursor_row, before.cursor_row) << program;
    EXPECT_EQ(after.cursor_column, before.cursor_column) << program;
    EXPECT_EQ(after.modes.cursor_visible, before.modes.cursor_visible) << program;
  }
}

// The stream holds four messages, one of them carrying 4096 keystroke bytes, so a message larger
// than any small chunk must be buffered across feeds.
TEST(AttachProtocol, MessagesSurviveAnySplitAndBadStreamsAreRefused) {
  const std::string stream = encode_attach_keystrokes("ab\x1d") + encode_attach_window(120, 40) +
                             encode_attach_keystrokes(std::string(4096, 'x')) +
                             encode_attach_detach();
  // Steps of 1, 2 and 7 cut messages at varying offsets, and the whole-stream step feeds
  // everything at once; substr shortens the last chunk when the step overruns the end.
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    AttachMessageReader reader;
    std::vector<AttachMessage> messages;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, step), messages));
    }
    ASSERT_EQ(messages.size(), 4u) << step;
    EXPECT_EQ(std::get<AttachKeystrokes>(messages[0]).bytes, "ab\x1d");
    EXPECT_EQ(std::get<AttachWindow>(messages[1]).columns, 120);
    EXPECT_EQ(std::get<AttachWindow>(messages[1]).rows, 40);
    EXPECT_EQ(std::get<AttachKeystrokes>(messages[2]).bytes.size(), 4096u);
    EXPECT_TRUE(std::holds_alternative<AttachDetach>(messages[3]));
  }
  // The strings are built with explicit lengths so their NUL bytes stay in them; each must make
  // feed return false on first contact.
  for (const std::string& bad : {std::string("z"), std::string("k\0\0", 3), std::string("k\x10\x01", 3)}) {
    AttachMessageReader reader;
    std::vector<AttachMessage> messages;
    EXPECT_FALSE(reader.feed(bad, messages));
  }
}

// parse_attach_line returns a nested optional: the outer one is empty for a line that is not
// ATTACH, and the inner one is empty for an ATTACH line whose size is invalid.
TEST(AttachProtocol, AttachLineSizesAreClamped) {
  struct Case {
    const char* line;
    std::optional<std::pair<int, int>> size;  // nothing: invalid
  };
  // Out-of-range sizes are clamped (1 1 becomes 2 2, 1000 1000 becomes 500 200), but a zero, a
  // value past 16 bits, a missing or extra number and a non-number are refused. A trailing line
  // feed is accepted.
  const Case cases[] = {
      {"ATTACH 200 50\n", std::pair{200, 50}}, {"ATTACH 1 1", std::pair{2, 2}},
      {"ATTACH 1000 1000", std::pair{500, 200}}, {"ATTACH 80", std::nullopt},
      {"ATTACH 0 24", std::nullopt},             {"ATTACH 80 24 1", std::nullopt},
      {"ATTACH 65536 24", std::nullopt},         {"ATTACH x 24", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_attach_line(c.line);
    ASSERT_TRUE(parsed.has_value()) << c.line;
    ASSERT_EQ(parsed->has_value(), c.size.has_value()) << c.line;
    if (c.size) {
      EXPECT_EQ((*parsed)->columns, c.size->first) << c.line;
      EXPECT_EQ((*parsed)->rows, c.size->second) << c.line;
    }
  }
  EXPECT_FALSE(parse_attach_line("POLL").has_value());
}

}  // namespace
}  // namespace harnex
