/*
 * Checks the input lease that decides when controller input is refused: the parsing of HANDOVER
 * lines, the typing window and handover state held in InputLease, and the splitting of the
 * person's read at the give-back key. The lease is driven with explicit time points, so each
 * window boundary is tested at exact instants.
 */
#include "session/input_lease.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace harnex {
namespace {

using namespace std::chrono_literals;

// The outer optional says whether the line is a HANDOVER command at all; the inner result holds
// the timeout or InvalidCommand. Accepted values run from 1 to 3600000, leading zeros are read as
// decimal (0600 gives 600), a trailing newline is allowed, and a sign or a second argument is
// refused.
TEST(InputLease, HandoverLineParsesItsTimeoutOrRefusesIt) {
  struct Case {
    const char* line;
    std::optional<std::uint32_t> timeout;  // nothing: invalid_command
  };
  const Case cases[] = {
      {"HANDOVER 1\n", 1u},         {"HANDOVER 3600000", 3600000u}, {"HANDOVER 0600", 600u},
      {"HANDOVER", std::nullopt},   {"HANDOVER 0", std::nullopt},   {"HANDOVER 3600001", std::nullopt},
      {"HANDOVER 12345678", std::nullopt}, {"HANDOVER 1 1", std::nullopt}, {"HANDOVER +5", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_handover_line(c.line);
    ASSERT_TRUE(parsed.has_value()) << c.line;
    if (c.timeout) {
      ASSERT_TRUE(parsed->has_value()) << c.line;
      EXPECT_EQ(**parsed, *c.timeout) << c.line;
    } else {
      ASSERT_FALSE(parsed->has_value()) << c.line;
      EXPECT_EQ(parsed->error(), SessionErrorCode::InvalidCommand) << c.line;
    }
  }
  // Other commands, the lowercase word and the empty line are not HANDOVER lines, so the outer
  // optional is empty.
  for (const char* other : {"POLL", "INPUT HANDOVER eA", "handover 5", ""}) {
    EXPECT_FALSE(parse_handover_line(other).has_value()) << other;
  }
}

// A default lease never refuses. With a 1000 ms window, typing at t0 refuses controllers through
// t0+999ms but not at t0+1000ms, and a zero-byte read opens no window.
TEST(InputLease, RefusesControllersWhileThePersonTypesOrHasTheKeyboard) {
  const auto t0 = InputLease::Clock::time_point{} + 1h;
  InputLease off;
  off.person_typed(3, t0);
  EXPECT_EQ(off.controller_refusal(t0), std::nullopt);

  InputLease lease(1000ms);
  EXPECT_EQ(lease.controller_refusal(t0), std::nullopt);
  lease.person_typed(0, t0);  // nothing typed: no keystroke
  EXPECT_EQ(lease.controller_refusal(t0), std::nullopt);
  lease.person_typed(2, t0);
  EXPECT_EQ(lease.controller_refusal(t0 + 999ms), SessionErrorCode::PersonTyping);
  EXPECT_EQ(lease.controller_refusal(t0 + 1000ms), std::nullopt);

  // A second begin_handover fails and leaves the first deadline in place.
  ASSERT_TRUE(lease.begin_handover(t0 + 5s));
  EXPECT_FALSE(lease.begin_handover(t0 + 9s));
  EXPECT_EQ(lease.handover_deadline(), t0 + 5s);
  EXPECT_EQ(lease.controller_refusal(t0 + 2s), SessionErrorCode::PersonHasControl);
  lease.person_typed(7, t0 + 2s);  // not counted: it would tell a password's length
  // end_handover reports whether the person typed during the handover.
  EXPECT_TRUE(lease.end_handover());
  EXPECT_FALSE(lease.handover_active());
  ASSERT_TRUE(lease.begin_handover(t0 + 9s));
  EXPECT_FALSE(lease.end_handover());  // nothing typed this time
  lease.controller_typed(4);
  // Still 2: only the bytes typed before the handover count.
  EXPECT_EQ(lease.person_bytes(), 2u);
  EXPECT_EQ(lease.controller_bytes(), 4u);
}

// Only the first give-back key splits the read, and the key lands in neither half. The bytes
// before it go to during, and everything after it is kept unchanged in after. Without a key, the
// whole read is in during.
TEST(InputLease, GiveBackKeySplitsThePersonsRead) {
  const auto split = split_at_give_back_key("\x1b[1\x1d" "A\x1dz");
  EXPECT_TRUE(split.given_back);
  EXPECT_EQ(split.during, "\x1b[1");
  EXPECT_EQ(split.after, "A\x1dz");  // a later key is an ordinary keystroke again
  const auto none = split_at_give_back_key("abc");
  EXPECT_FALSE(none.given_back);
  EXPECT_EQ(none.during, "abc");
  EXPECT_EQ(none.after, "");
}

}  // namespace
}  // namespace harnex
