/*
 * Checks the JSON builders: member order, bare values, the empty forms, the check that text values
 * need no escaping, and the escaping applied when that check is compiled out.
 */
#include "session/json_object.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace harnex {
namespace {

// Members appear in call order. raw inserts an already built array unquoted, numbers keep the full
// uint64 and int32 ranges, and line adds a newline that str omits.
TEST(JsonObject, MembersInCallOrderWithBareValues) {
  const std::string frames =
      JsonArray().object(JsonObject().number("sequence", 1).text("bytes", "YQ")).number(7).str();
  EXPECT_EQ(JsonObject()
                .text("component", "harnex")
                .boolean("ok", true)
                .boolean("closed", false)
                .raw("frames", frames)
                .number("max", std::numeric_limits<std::uint64_t>::max())
                .number("min", std::numeric_limits<std::int32_t>::min())
                .null("exitCode")
                .line(),
            "{\"component\":\"harnex\",\"ok\":true,\"closed\":false,"
            "\"frames\":[{\"sequence\":1,\"bytes\":\"YQ\"},7],"
            "\"max\":18446744073709551615,\"min\":-2147483648,\"exitCode\":null}\n");
  EXPECT_EQ(JsonObject().str(), "{}");
  EXPECT_EQ(JsonArray().str(), "[]");
}

// In debug builds, text aborts on a value that would need escaping.
TEST(JsonObject, OnlyValuesThatNeedNoEscaping) {
  EXPECT_TRUE(json_detail::needs_no_escaping("posix-pty"));
  EXPECT_TRUE(json_detail::needs_no_escaping("-_8AZaz09"));
  EXPECT_FALSE(json_detail::needs_no_escaping("a\"b"));
  EXPECT_FALSE(json_detail::needs_no_escaping("a\\b"));
  EXPECT_FALSE(json_detail::needs_no_escaping("a\nb"));
  EXPECT_FALSE(json_detail::needs_no_escaping("caf\xc3\xa9"));
#ifndef NDEBUG
  EXPECT_DEATH(JsonObject().text("x", "\"quoted\""), "");
#endif
}

// Without the debug check a stray value is escaped, never written raw.
TEST(JsonObject, EscapesAStrayValueInsteadOfBreakingTheLine) {
  std::string out;
  json_detail::append_quoted(out, "a\"b\\c\n\x1b[2J\xc3");
  EXPECT_EQ(out, "\"a\\u0022b\\u005cc\\u000a\\u001b[2J\\u00c3\"");
}

}  // namespace
}  // namespace harnex
