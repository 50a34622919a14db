// Text helpers shared by sentrel's modules: UTF-8 checking and lossy
// conversion of raw bytes (arguments, socket input), Unicode white space for
// trimming and tokenising request lines, and ASCII letter-case comparison.
// Pure functions: no input or output, no allocation beyond returned strings.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace sentrel {

// One decoded character, or an invalid sequence of `length` bytes (the
// longest prefix of a well-formed sequence, at least one byte).
struct DecodedChar {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
};

DecodedChar decode_utf8_char(std::string_view bytes, std::size_t pos);
bool is_valid_utf8(std::string_view bytes);
// Every byte below 0x80.
bool is_ascii(std::string_view bytes);
// Every invalid sequence becomes U+FFFD (three bytes).
std::string to_text_lossy(std::string_view bytes);

// The Unicode White_Space characters.
bool is_white_space(char32_t c);
std::string_view trim_white_space(std::string_view text);

// Tokens separated by runs of white space; empty tokens do not exist.
// ASCII bytes are classified directly; only a byte of 0x80 or above starts
// a character that is decoded, so an ASCII line needs no scan beforehand.
class WhiteSpaceTokens {
 public:
  explicit WhiteSpaceTokens(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next() {
    const std::size_t start = skip_white_space(pos_);
    if (start >= text_.size()) {
      pos_ = start;
      return std::nullopt;
    }
    pos_ = skip_token(start);
    return text_.substr(start, pos_ - start);
  }

 private:
  // The first position from `pos` that does not hold white space.
  std::size_t skip_white_space(std::size_t pos) const {
    while (pos < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[pos]);
      if (b >= 0x80) return skip_decoding(pos, true);
      if (!is_ascii_white_space(b)) break;
      ++pos;
    }
    return pos;
  }
  // The first position from `pos` that holds white space. Printable ASCII,
  // the bulk of every token, takes one comparison per byte.
  std::size_t skip_token(std::size_t pos) const {
    if constexpr (std::endian::native == std::endian::little) {
      // Eight bytes at a time while all of them are printable ASCII; the
      // first byte that is not is then classified below.
      while (pos + sizeof(std::uint64_t) <= text_.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, text_.data() + pos, sizeof word);
        const std::uint64_t stop = not_printable_ascii(word);
        if (stop != 0) {
          pos += static_cast<std::size_t>(std::countr_zero(stop)) / 8;
          break;
        }
        pos += sizeof word;
      }
    }
    while (pos < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[pos]);
      if (static_cast<unsigned char>(b - 0x21) < 0x5F) {  // '!' to DEL
        ++pos;
        continue;
      }
      if (b >= 0x80) return skip_decoding(pos, false);
      if (is_ascii_white_space(b)) break;
      ++pos;
    }
    return pos;
  }
  // A mask whose lowest set bit is in the first byte of `word` (in memory
  // order, little-endian) below '!' or above '~'; zero when there is none.
  // Bits above the lowest may be set spuriously (borrows and carries run
  // upwards), so only the lowest is meaningful.
  static std::uint64_t not_printable_ascii(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    const std::uint64_t below = (word - ones * 0x21) & ~word & high_bits;
    const std::uint64_t above = ((word + ones) | word) & high_bits;
    return below | above;
  }
  static bool is_ascii_white_space(unsigned char b) {
    return b == 0x20 || static_cast<unsigned char>(b - 0x09) <= 0x0D - 0x09;
  }
  std::size_t skip_decoding(std::size_t pos, bool white_space) const;

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);
std::string ascii_lower(std::string_view text);
bool is_ascii_alphanumeric(char c);

}  // namespace sentrel
