/*
 * Tests for LineDigest, which reduces a request line to a short digest fed in chunks. Each long
 * line must digest to the expected short text, and that text must draw the same service answer as
 * the full line. Answers come from a fresh in-memory runtime primed with sessions 7 and 8. Lines
 * are fed in chunk sizes that split multi-byte characters, and a second test checks that invalid
 * UTF-8 anywhere, even after a long valid prefix, clears valid_utf8().
 */
#include "line_digest.h"

#include <gtest/gtest.h>

#include <string>

#include "service_loop.h"
#include "text.h"

namespace sentrel {
namespace {

// The answer to `line` from a registry holding session 7 (running) and 8.
std::string answer(std::string_view line) {
  // Each call builds a new runtime, so answers never depend on earlier cases. The prelude
  // registers 7, marks it running and registers 8, and every prelude line must be accepted.
  LocalAgentRuntime runtime = LocalAgentRuntime::in_memory_for_tests();
  OutputBuffer out;
  for (const char* prelude : {"REGISTER 7", "UPDATE_RUNNING 7", "REGISTER 8"}) {
    EXPECT_TRUE(append_local_service_line_answer(runtime, prelude, out));
  }
  // Clearing after the prelude leaves only the answer to `line` in the returned text.
  out.clear();
  const auto kind = append_local_service_line_answer(runtime, line, out);
  EXPECT_TRUE(kind);
  return std::string(out.view());
}

// Feeding and clearing stale words first also checks that clear() leaves nothing behind. Chunks of
// `chunk` bytes can cut a multi-byte character between two feed() calls.
std::string digest_of(std::string_view line, std::size_t chunk, bool& valid) {
  LineDigest digest;
  digest.feed("stale words");
  digest.clear();
  for (std::size_t pos = 0; pos < line.size(); pos += chunk) {
    digest.feed(line.substr(pos, chunk));
  }
  valid = digest.valid_utf8();
  return digest.text();
}

std::string repeat(std::string_view text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

// Long lines reduce to short ones with the same answer, whatever the chunks
// their bytes arrive in (multi-byte characters split between them).
TEST(LineDigest, LongLineGetsTheAnswerOfItsWords) {
  // The expectations show that leading zeros of an id are dropped ("+0...07" becomes "+7") and
  // that 21 significant digits are kept as written. A long word that is not such a number becomes
  // 65 'x'. Only the first seven words survive.
  const std::string spaces(100000, ' ');
  const std::string ideographic_spaces = repeat("\u3000", 30000);
  struct Case {
    std::string name;
    std::string line;
    std::string digest;
  };
  const Case cases[] = {
      {"padding before a verb", spaces + "SNAPSHOT" + spaces, "SNAPSHOT"},
      {"shutdown padded with Unicode white space", ideographic_spaces + "sHuTdOwN\u00a0\u2029",
       "sHuTdOwN"},
      {"an id with many leading zeros", "READINESS +" + std::string(100000, '0') + "7",
       "READINESS +7"},
      {"an id of zeros only", "REGISTER " + std::string(100000, '0'), "REGISTER 0"},
      {"an id of 20 digits after zeros", "ATTACH " + std::string(70, '0') + "18446744073709551615",
       "ATTACH 18446744073709551615"},
      {"an id of 21 significant digits", "ATTACH 0" + std::string(80, '1'),
       "ATTACH " + std::string(21, '1')},
      {"a long id that stops being a number", "REGISTER " + std::string(100, '7') + "x",
       "REGISTER " + std::string(65, 'x')},
      {"a number with a sign inside", "REGISTER 1" + std::string(100, '0') + "+",
       "REGISTER " + std::string(65, 'x')},
      {"a long verb", std::string(100000, 'R') + " 7", std::string(65, 'x') + " 7"},
      {"a handoff with a seventh word far away", "HANDOFF 7 1 2 3 true" + spaces + "x",
       "HANDOFF 7 1 2 3 true x"},
      {"a handoff padded at the end", "HANDOFF 7 1 2 3 false" + ideographic_spaces,
       "HANDOFF 7 1 2 3 false"},
      {"words after the seventh are dropped", "SNAPSHOT a b c d e f g h" + spaces,
       "SNAPSHOT a b c d e f"},
      {"multi-byte characters in a long word", "REGISTER 7 " + repeat("\u00e9", 60000),
       "REGISTER 7 " + std::string(65, 'x')},
      {"a short line stays as it is", "REGISTER  8\t", "REGISTER 8"},
      {"blank", spaces + ideographic_spaces, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test lines themselves must be valid UTF-8, so a false valid flag below can only come
    // from the digest.
    ASSERT_TRUE(is_valid_utf8(c.line));
    // Chunk 1 splits every multi-byte character, 5 splits some of them, and 65536 feeds most lines
    // in a few large pieces.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{65536}}) {
      SCOPED_TRACE(chunk);
      bool valid = false;
      const std::string digest = digest_of(c.line, chunk, valid);
      EXPECT_TRUE(valid);
      EXPECT_EQ(digest, c.digest);
      // The central property: the short digest and the full line must get identical answers from
      // the service.
      EXPECT_EQ(answer(digest), answer(c.line));
    }
  }
}

// Each line holds one ill-formed sequence: an overlong C0 80, a truncated E2 82, a surrogate, a
// value above U+10FFFF, or a lone continuation byte. It sits at the end, at the start or after a
// verb, and must be found in chunks of 1, 3 and 4096.
TEST(LineDigest, FindsBytesThatAreNotUtf8) {
  const std::string long_word(1000, 'a');
  for (const std::string& line :
       {long_word + "\xC0\x80", long_word + "\xE2\x82", "\xED\xA0\x80 " + long_word,
        long_word + "\xF4\x90\x80\x80", "\x80" + long_word, std::string("SNAPSHOT \xE2\x82")}) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      bool valid = true;
      (void)digest_of(line, chunk, valid);
      EXPECT_FALSE(valid) << line.size() << " bytes in chunks of " << chunk;
    }
  }
}

}  // namespace
}  // namespace sentrel
