/*
 * Tests the unpadded base64url codec and the opaque input id check. Round trips cover every tail
 * length and every byte value. Malformed text is refused as an InvalidPersistentSessionCommand
 * error with its fixed text.
 */
#include "session/base64url.h"

#include <gtest/gtest.h>

#include <string>

namespace harnex {
namespace {

TEST(Base64url, EncodesWithoutPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Lengths 0 to 4 cover each remainder of three, and the two high bytes show the - and _
  // characters that base64url uses in place of + and /.
  const Case cases[] = {
      {"", ""},          {"a", "YQ"},      {"ab", "YWI"},   {"abc", "YWJj"},
      {"\xfb\xff", "-_8"}, {std::string("\0\0\0", 3), "AAAA"}, {"abcd", "YWJjZA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    const auto decoded = base64url_decode(c.text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c.bytes);
  }
}

// In "YR" the second character carries bits beyond the single decoded byte; the decoder drops them
// instead of refusing the text.
TEST(Base64url, IgnoresUnusedLowBitsOfTheLastCharacter) {
  const auto decoded = base64url_decode("YR");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, "a");
}

TEST(Base64url, RefusesMalformedText) {
  // Refused forms: padding, lengths that leave 1 character over (5 and 1), the standard alphabet's
  // + and /, whitespace, a NUL and non-ASCII bytes.
  const std::string cases[] = {"YQ==", "YWJjZ", "Y", "YW+j", "YW/j", "YW j", "YWJj\n",
                               std::string("YW\0j", 4), "\xc3\xa9\xc3\xa9"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const auto decoded = base64url_decode(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), WrapperErrorKind::InvalidPersistentSessionCommand);
    EXPECT_EQ(decoded.error().text(), "invalid persistent session command");
  }
}

TEST(Base64url, RoundTripsEveryByteValue) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Dropping 0 to 3 leading bytes gives lengths 256, 255, 254 and 253, which leave remainders 1,
  // 0, 2 and 1 modulo three, so every tail case is encoded.
  for (std::size_t cut = 0; cut <= 3; ++cut) {
    const std::string part = bytes.substr(cut);
    const auto decoded = base64url_decode(base64url_encode(part));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, part);
  }
}

// Ids are 1 to 128 characters drawn from letters, digits, - and _; the 129-character, empty,
// dotted, spaced, non-ASCII and NUL cases are refused.
TEST(OpaqueInputId, AcceptsShortTokensOnly) {
  EXPECT_TRUE(is_opaque_input_id(std::string(128, 'a')));
  EXPECT_FALSE(is_opaque_input_id(std::string(129, 'a')));
  EXPECT_TRUE(is_opaque_input_id("__--_"));
  EXPECT_TRUE(is_opaque_input_id("Input-42_x"));
  EXPECT_FALSE(is_opaque_input_id(""));
  EXPECT_FALSE(is_opaque_input_id("a b"));
  EXPECT_FALSE(is_opaque_input_id("a.b"));
  EXPECT_FALSE(is_opaque_input_id("caf\xc3\xa9"));
  EXPECT_FALSE(is_opaque_input_id(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace harnex
