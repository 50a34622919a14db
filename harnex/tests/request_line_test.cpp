/*
 * Checks the request-line layer from raw bytes to typed requests. split_request_line and
 * RequestLineScanner turn bytes into words separated by runs of Unicode white space, or refuse a
 * line that is not UTF-8. parse_request then maps those words to a request variant or an error
 * code under either dialect, while parse_persistent_session_dimension and decode_request_payload
 * judge single words. The helpers words_of and outcome flatten each stage into strings so table
 * rows can compare both dialects at once. The long-line cases check that words stay bounded in
 * memory yet keep the meaning the whole line would give them.
 */
#include "session/request_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harnex {
namespace {

// Flattens a split into the text of each kept word, or into a one-element marker vector when the
// line is refused. A refused line and a line with no words therefore compare differently against
// an empty vector.
std::vector<std::string> words_of(std::string_view line) {
  const auto words = split_request_line(line);
  if (!words) return {"<invalid utf-8>"};
  std::vector<std::string> out;
  for (const auto& word : words->kept) out.push_back(word.text);
  return out;
}

TEST(RequestLine, SplitsAtRunsOfUnicodeWhiteSpace) {
  using W = std::vector<std::string>;
  EXPECT_EQ(words_of(""), W{});
  // Tab, CR, VT and FF all count as white space, so this line yields no words, not one empty word.
  EXPECT_EQ(words_of(" \t\r\v\f "), W{});
  // A trailing CR, as from a CRLF ending, is white space and is dropped rather than kept in the
  // word.
  EXPECT_EQ(words_of("POLL\r"), W{"POLL"});
  EXPECT_EQ(words_of("  INPUT\t\tid  QQ "), (W{"INPUT", "id", "QQ"}));
  // U+00A0, U+2003 (em space), U+3000, U+0085 separate words.
  EXPECT_EQ(words_of("RESIZE\xc2\xa0" "80\xe2\x80\x83" "24\xe3\x80\x80\xc2\x85"),
            (W{"RESIZE", "80", "24"}));
  // U+200B (zero width space) is not white space: it stays in the word.
  EXPECT_EQ(words_of("POLL\xe2\x80\x8b"), W{"POLL\xe2\x80\x8b"});
  // A two-byte and a four-byte UTF-8 sequence stay whole inside their words; only white space
  // splits.
  EXPECT_EQ(words_of("caf\xc3\xa9 \xf0\x9f\x99\x82"), (W{"caf\xc3\xa9", "\xf0\x9f\x99\x82"}));
}

TEST(RequestLine, RefusesLinesThatAreNotUtf8) {
  // Each line must make the whole split fail rather than drop the bad bytes. A stray continuation
  // byte at the start counts the same as a sequence cut short at the end.
  for (const std::string_view line :
       {std::string_view("POLL \xff"), std::string_view("\xc0\xaf"),  // overlong
        std::string_view("\xed\xa0\x80"),                              // surrogate
        std::string_view("\xf4\x90\x80\x80"),                          // above U+10FFFF
        std::string_view("POLL \xe2\x80"),                             // cut off at the end
        std::string_view("\x80 POLL")}) {
    // PrintToString writes the failing bytes into the message in escaped form.
    EXPECT_FALSE(split_request_line(line).has_value()) << testing::PrintToString(line);
  }
}

// Feeds the same line in pieces of one to four bytes, so the three-byte and two-byte white-space
// sequences are cut at every offset. The scanner must join a sequence split across feeds before
// deciding whether it is white space.
TEST(RequestLine, FeedingInPiecesGivesTheSameWords) {
  const std::string line = "  INPUT\xe3\x80\x80key-1 \xc2\xa0YWJj\xe2\x80\x83";
  for (std::size_t piece = 1; piece <= 4; ++piece) {
    RequestLineScanner scanner;
    for (std::size_t at = 0; at < line.size(); at += piece) {
      scanner.feed(std::string_view(line).substr(at, piece));
    }
    // finish() yields the words of everything fed since the previous finish().
    const auto words = scanner.finish();
    ASSERT_TRUE(words.has_value());
    // Three words: leading, trailing and doubled white space produce no empty words.
    ASSERT_EQ(words->count, 3u);
    EXPECT_EQ(words->kept[1].text, "key-1");
    EXPECT_EQ(words->kept[2].text, "YWJj");
  }
  // The scanner starts afresh after finish(), even after an invalid line.
  RequestLineScanner scanner;
  // One invalid byte makes the whole pending line fail at finish(); the next line must not inherit
  // that failure.
  scanner.feed("\xff");
  EXPECT_FALSE(scanner.finish().has_value());
  scanner.feed("POLL");
  EXPECT_EQ(scanner.finish()->count, 1u);
}

// Accepted dimensions are ASCII decimal digits with at most one leading plus and any number of
// leading zeros, valued from 2 up to the maximum inclusive. So "1" and "0" fail, as do signs other
// than a single plus, hex, full-width digits, a missing word and values past 16 bits.
TEST(RequestLine, Dimensions) {
  struct Case {
    std::optional<std::string_view> word;
    // Inclusive upper bound the parsed value may reach.
    std::uint16_t maximum;
    // Empty means the word must be refused.
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {
      {"80", 500, 80},     {"+80", 500, 80},      {"024", 200, 24},     {"2", 500, 2},
      {"500", 500, 500},   {"200", 200, 200},     {"501", 500, {}},     {"201", 200, {}},
      {"1", 500, {}},      {"0", 500, {}},        {"-80", 500, {}},     {"+", 500, {}},
      {"++80", 500, {}},   {"8+0", 500, {}},      {"", 500, {}},        {"65535", 65535, 65535},
      {"65536", 65535, {}}, {"99999999999999999999", 65535, {}},       {"0x50", 500, {}},
      {"\xef\xbc\x98\xef\xbc\x90", 500, {}},  // full-width digits
      {std::nullopt, 500, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word ? std::string(*c.word) : "<missing>");
    EXPECT_EQ(parse_persistent_session_dimension(c.word, c.maximum), c.expected);
  }
}

// Outcome of one line as text: "blank", "POLL", "INPUT <id> <payload>",
// "RESIZE <c> <r>", "CLOSE", or the error code.
std::string outcome(std::string_view line, RequestDialect dialect) {
  // Splitting comes first, so a non-UTF-8 line never reaches parse_request.
  const auto words = split_request_line(line);
  if (!words) return "<invalid utf-8>";
  // The result is either an error code or an optional request, where an empty optional means a
  // blank line that the dialect accepts.
  const auto parsed = parse_request(*words, dialect);
  if (!parsed) return std::string(to_word(parsed.error()));
  // In the table below, only the persistent dialect accepts a blank line; the control dialect
  // answers it with invalid_command.
  if (!parsed->has_value()) return "blank";
  // std::visit needs a callable overload for every alternative of the request variant, so each
  // request type has one line here.
  struct Render {
    std::string operator()(const PollRequest&) const { return "POLL"; }
    std::string operator()(const CloseRequest&) const { return "CLOSE"; }
    std::string operator()(const InputRequest& r) const {
      // payload->text is the payload word as sent, still undecoded.
      return "INPUT " + std::string(r.id) + " " + r.payload->text;
    }
    std::string operator()(const ResizeRequest& r) const {
      // cols and rows are numbers, so any plus sign and leading zeros are gone in the output:
      // "RESIZE +80 024" renders as "RESIZE 80 24".
      return "RESIZE " + std::to_string(r.cols) + " " + std::to_string(r.rows);
    }
    std::string operator()(const WaitRequest& r) const {
      return "WAIT " + std::to_string(r.milliseconds);
    }
    // The screen words' own grammar is screen_requests_test's.
    std::string operator()(const ScreenRequest& r) const {
      return r.styles ? "SCREEN styles" : "SCREEN";
    }
    std::string operator()(const HistoryRequest& r) const {
      return "HISTORY " + std::to_string(r.first) + " " + std::to_string(r.count);
    }
    std::string operator()(const KeysRequest& r) const { return "KEYS " + std::string(r.id); }
    std::string operator()(const SettleRequest&) const { return "SETTLE"; }
  };
  return std::visit(Render{}, **parsed);
}

// Each row gives the outcome under both dialects. They differ only for blank lines (blank versus
// invalid_command) and for CLOSE followed by more words, which only the control dialect accepts. A
// malformed WAIT is invalid_command rather than having its own code, and WAIT accepts 1 to 60000
// ms.
TEST(RequestLine, GrammarOfBothDialects) {
  // 128 bytes is the longest id accepted; the 129-byte id must be refused as invalid_input.
  const std::string id128(128, 'a');
  const std::string id129(129, 'a');
  struct Case {
    std::string line;
    std::string persistent;
    std::string control;
  };
  const Case cases[] = {
      {"", "blank", "invalid_command"},
      {" \t ", "blank", "invalid_command"},
      {"POLL", "POLL", "POLL"},
      {"poll", "invalid_command", "invalid_command"},
      {"Input a QQ", "invalid_command", "invalid_command"},
      {"POLL now", "invalid_command", "invalid_command"},
      {"CLOSE", "CLOSE", "CLOSE"},
      {"CLOSE now", "invalid_command", "CLOSE"},
      {"HELLO", "invalid_command", "invalid_command"},
      {"POLLX", "invalid_command", "invalid_command"},
      {"INPUT", "invalid_input", "invalid_input"},
      {"INPUT abc", "invalid_input", "invalid_input"},
      {"INPUT a.b QQ", "invalid_input", "invalid_input"},
      {"INPUT a QQ extra", "invalid_input", "invalid_input"},
      {"INPUT " + id129 + " QQ", "invalid_input", "invalid_input"},
      {"INPUT " + id128 + " QQ", "INPUT " + id128 + " QQ", "INPUT " + id128 + " QQ"},
      {"INPUT _- YWJj", "INPUT _- YWJj", "INPUT _- YWJj"},
      // The payload is the caller's to decode.
      {"INPUT id1 YQ==", "INPUT id1 YQ==", "INPUT id1 YQ=="},
      {"RESIZE 500 200", "RESIZE 500 200", "RESIZE 500 200"},
      {"RESIZE +80 024", "RESIZE 80 24", "RESIZE 80 24"},
      {"RESIZE 501 24", "invalid_resize", "invalid_resize"},
      {"RESIZE 80 201", "invalid_resize", "invalid_resize"},
      {"RESIZE 1 24", "invalid_resize", "invalid_resize"},
      {"RESIZE 0 24", "invalid_resize", "invalid_resize"},
      {"RESIZE -80 24", "invalid_resize", "invalid_resize"},
      {"RESIZE 80", "invalid_resize", "invalid_resize"},
      {"RESIZE", "invalid_resize", "invalid_resize"},
      {"RESIZE 80 24 1", "invalid_resize", "invalid_resize"},
      {"WAIT 1", "WAIT 1", "WAIT 1"},
      {"WAIT 60000", "WAIT 60000", "WAIT 60000"},
      {"WAIT +0250", "WAIT 250", "WAIT 250"},
      {" WAIT\t10 ", "WAIT 10", "WAIT 10"},
      {"WAIT", "invalid_command", "invalid_command"},
      {"WAIT 0", "invalid_command", "invalid_command"},
      {"WAIT 000", "invalid_command", "invalid_command"},
      {"WAIT 60001", "invalid_command", "invalid_command"},
      {"WAIT 65536", "invalid_command", "invalid_command"},
      {"WAIT -1", "invalid_command", "invalid_command"},
      {"WAIT 1.5", "invalid_command", "invalid_command"},
      {"WAIT 10ms", "invalid_command", "invalid_command"},
      {"WAIT 10 20", "invalid_command", "invalid_command"},
      {"wait 10", "invalid_command", "invalid_command"},
      {"Wait 10", "invalid_command", "invalid_command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(outcome(c.line, RequestDialect::PersistentSession), c.persistent);
    EXPECT_EQ(outcome(c.line, RequestDialect::VisibleControl), c.control);
  }
}

// decode_request_payload reads unpadded base64url: '-' and '_' are valid digits, '=' padding is
// refused, five characters leave a remainder of one that cannot be decoded, and any byte outside
// the alphabet fails.
TEST(RequestLine, PayloadDecoding) {
  // Decoding works on a kept word, so each payload is taken from a one-word split.
  const auto payload = [](std::string_view line) { return split_request_line(line)->kept[0]; };
  EXPECT_EQ(decode_request_payload(payload("YWJj")), "abc");
  EXPECT_EQ(decode_request_payload(payload("-_8")), "\xfb\xff");
  EXPECT_EQ(decode_request_payload(payload("YQ==")), std::nullopt);
  EXPECT_EQ(decode_request_payload(payload("YWJjZ")), std::nullopt);
  EXPECT_EQ(decode_request_payload(payload("YW.j")), std::nullopt);
}

// Lines far longer than any valid request keep bounded words and still get
// the reply the whole line gets.
TEST(RequestLine, VeryLongWordsKeepTheirMeaning) {
  // A mebibyte of padding and of zeros, far beyond what any word keeps.
  const std::string padding(1 << 20, ' ');
  const std::string zeros(1 << 20, '0');
  // White-space padding costs nothing.
  EXPECT_EQ(outcome(padding + "RESIZE" + padding + "80" + padding + "24" + padding,
                    RequestDialect::PersistentSession),
            "RESIZE 80 24");
  // Leading zeros beyond the kept bytes: the value is still known.
  EXPECT_EQ(outcome("RESIZE +" + zeros + "80 " + zeros + "24", RequestDialect::PersistentSession),
            "RESIZE 80 24");
  // Zeros followed by 1 have the value 1, below the minimum of 2. The kept zeros alone must not
  // decide the result.
  EXPECT_EQ(outcome("RESIZE " + zeros + "1 24", RequestDialect::PersistentSession),
            "invalid_resize");
  EXPECT_EQ(outcome("WAIT " + zeros + "60000", RequestDialect::PersistentSession), "WAIT 60000");
  // All zeros is the value 0, outside WAIT's range of 1 to 60000.
  EXPECT_EQ(outcome("WAIT " + zeros, RequestDialect::VisibleControl), "invalid_command");
  // Neither a huge unknown word nor POLL followed by more letters may match a command by the bytes
  // that were kept.
  EXPECT_EQ(outcome(std::string(1 << 20, 'P'), RequestDialect::PersistentSession),
            "invalid_command");
  EXPECT_EQ(outcome("POLL" + std::string(1 << 20, 'L'), RequestDialect::PersistentSession),
            "invalid_command");
  // A mebibyte id is refused by the 128-byte id limit, even though only part of it is kept.
  EXPECT_EQ(outcome("INPUT " + std::string(1 << 20, 'a') + " QQ", RequestDialect::PersistentSession),
            "invalid_input");

  // A long base64url payload decodes to more than any input limit; a long
  // payload with one bad byte at its very end does not decode.
  const std::string long_payload(1 << 20, 'A');
  // A mebibyte payload is accepted by the parser; the size limit belongs to whoever consumes the
  // decoded input.
  const auto words = split_request_line("INPUT id " + long_payload);
  ASSERT_TRUE(words.has_value());
  const auto parsed = parse_request(*words, RequestDialect::PersistentSession);
  ASSERT_TRUE(parsed && parsed->has_value());
  const auto& input = std::get<InputRequest>(**parsed);
  // truncated() reports that the kept text is shorter than the word, while length still counts the
  // whole word.
  EXPECT_TRUE(input.payload->truncated());
  EXPECT_EQ(input.payload->length, long_payload.size());
  const auto decoded = decode_request_payload(*input.payload);
  ASSERT_TRUE(decoded.has_value());
  // More than 8192 bytes shows the whole word was decoded, not just the kept part.
  EXPECT_GT(decoded->size(), 8192u);
  // The padding is 2^20 characters, a multiple of four. One more character leaves a remainder of
  // one, which cannot decode, and two more leave a remainder of two, which can.
  EXPECT_EQ(decode_request_payload(split_request_line(long_payload + ".")->kept[0]), std::nullopt);
  EXPECT_EQ(decode_request_payload(split_request_line(long_payload + "A")->kept[0]), std::nullopt);
  EXPECT_TRUE(decode_request_payload(split_request_line(long_payload + "AA")->kept[0]));
}

}  // namespace
}  // namespace harnex
