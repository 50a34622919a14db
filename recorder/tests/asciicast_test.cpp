/*
 * Tests the asciicast text escaping and the header and event lines against exact expected strings.
 * A table of byte cases with the expected inside of their JSON strings is checked whole, and then
 * all the cases joined are fed in three chunks split at many position pairs, so any cut inside a
 * sequence must give the same text through the UTF-8 carry. Further tests follow one cut sequence
 * held across text events, and check the exact header, resize and marker lines.
 */
#include "recorder/asciicast.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace recorder {
namespace {

// The UTF-8 bytes of U+FFFD; each replaced ill-formed part yields exactly one of these.
const std::string fffd = "\xEF\xBF\xBD";

struct TextCase {
  const char* name;
  std::string bytes;
  // Expected without the surrounding quotes, as json_text returns it.
  std::string json;  // the inside of the JSON string
};

// The invalid cases are what a decoder that replaces each maximal ill-formed
// part (Python's "replace", for one) gives for the same bytes.
const std::vector<TextCase> text_cases = {
    {"Plain", "ls -l", "ls -l"},
    {"QuoteBackslash", "a\"b\\c", "a\\\"b\\\\c"},
    {"ShortEscapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
    {"OtherControls", std::string("\x00\x1b[0m\x7f", 6), "\\u0000\\u001b[0m\x7f"},
    {"ValidMultibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"LoneHighByte", "\xFF", fffd},
    {"LoneContinuation", "a\x80" "b", "a" + fffd + "b"},
    {"TruncatedAtEnd", "\xE2\x82", fffd},
    {"TruncatedBeforeAscii", "a\xE2(\xA1" "b", "a" + fffd + "(" + fffd + "b"},
    {"Surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
    {"Overlong", "\xC0\xAF", fffd + fffd},
    {"OverlongFourByte", "\xF0\x80\x80\x80", fffd + fffd + fffd + fffd},
    {"PastMaximum", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
    {"CutFourByte", "\xF0\x9F\x98", fffd},
};

TEST(AsciicastText, EscapesAndReplaces) {
  for (const TextCase& c : text_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_text(c.bytes), c.json);
  }
}

// A chunk boundary anywhere, even inside a sequence, gives the same text as
// the whole: a cut-off sequence waits for the rest.
TEST(AsciicastText, ChunkBoundariesChangeNothing) {
  std::string all;
  // An ASCII 'x' after each case ends any cut-off sequence, so one case's bytes never complete
  // another's.
  for (const TextCase& c : text_cases) all += c.bytes + "x";
  const std::string whole = json_text(all);
  for (std::size_t a = 0; a <= all.size(); ++a) {
    // b steps by three from a, so not every pair is tried, yet cuts still fall inside two-, three-
    // and four-byte sequences.
    for (std::size_t b = a; b <= all.size(); b += 3) {
      std::string out;
      Utf8Carry carry;
      append_json_text(out, all.substr(0, a), carry, false);
      append_json_text(out, all.substr(a, b - a), carry, false);
      append_json_text(out, all.substr(b), carry, true);
      ASSERT_EQ(out, whole) << a << " " << b;
      // After the final call nothing may stay held.
      ASSERT_TRUE(carry.empty());
    }
  }
}

TEST(AsciicastText, CutSequenceHeldUntilItsEnd) {
  std::string out;
  Utf8Carry carry;
  // "ab" is written now; F0 9F is a valid start of a four-byte sequence and stays in the carry.
  append_text_event(out, 1500000, 'o', "ab\xF0\x9F", carry, false);
  // The held F0 9F plus 98 still lacks its fourth byte, so the text is empty and append_text_event
  // removes the whole event line.
  append_text_event(out, 1600000, 'o', "\x98", carry, false);  // still cut: no event
  append_text_event(out, 2000000, 'o', "\x80!", carry, false);
  // With final set, the lone E2 cannot complete and becomes one U+FFFD.
  append_text_event(out, 2500000, 'o', "\xE2", carry, true);  // the end: replaced
  EXPECT_EQ(out,
            "[1.500000,\"o\",\"ab\"]\n"
            "[2.000000,\"o\",\"\xF0\x9F\x98\x80!\"]\n"
            "[2.500000,\"o\",\"" + fffd + "\"]\n");
}

TEST(AsciicastLines, HeaderHoldsOnlyTheDocumentedMembers) {
  EXPECT_EQ(header_line({120, 40, 1765000000, true, "xterm-256color"}),
            R"({"version":2,"width":120,"height":40,"timestamp":1765000000,"env":{"TERM":"xterm-256color"}})"
            "\n");
  EXPECT_EQ(header_line({80, 24, 0, true, "we\"ird\x01"}),
            R"({"version":2,"width":80,"height":24,"timestamp":0,"env":{"TERM":"we\"ird\u0001"}})"
            "\n");
  // With has_term false the env object is left empty.
  EXPECT_EQ(header_line({80, 24, 5, false, {}}),
            R"({"version":2,"width":80,"height":24,"timestamp":5,"env":{}})" "\n");
}

TEST(AsciicastLines, ResizeAndMarkerEvents) {
  std::string out;
  append_resize_event(out, 0, 100, 30);
  // 61000001 microseconds prints as 61.000001: whole seconds, then always six fraction digits.
  append_marker_event(out, 61000001, "tests-started");
  EXPECT_EQ(out, "[0.000000,\"r\",\"100x30\"]\n[61.000001,\"m\",\"tests-started\"]\n");
}

}  // namespace
}  // namespace recorder
