// Pure text helpers; see text.h.
#include "text.h"

#include <cstdint>
#include <cstring>

namespace sentrel {
namespace {

// Both bounds are inclusive.
bool in_range(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

// The cast makes bytes from 0x80 compare as 128 to 255 even where char is signed. bytes[pos] is
// unchecked, so callers keep pos below size().
unsigned char byte_at(std::string_view bytes, std::size_t pos) {
  return static_cast<unsigned char>(bytes[pos]);
}

char ascii_lower_char(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Follows the well-formed byte sequences of the Unicode standard; an invalid
// sequence is the maximal prefix of a valid one, so a lossy conversion
// replaces exactly the bytes other decoders replace.
DecodedChar decode_utf8_char(std::string_view bytes, std::size_t pos) {
  const unsigned char b0 = byte_at(bytes, pos);
  // A byte below 0x80 is one complete character.
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 fall to the else branch as invalid one-byte sequences, because they could only start
  // overlong forms of ASCII.
  if (in_range(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (in_range(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0Fu;
    // E0 needs a second byte of at least A0 to rule out overlong forms. ED allows at most 9F,
    // which keeps out the surrogates: "\xED\xA0\x80" fails at its second byte.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in_range(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07u;
    // F0 needs at least 90 to rule out overlong forms, and F4 allows at most 8F so no value passes
    // U+10FFFF. F5 and above are invalid alone.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  // len counts the bytes accepted so far, and a failure returns it as the invalid length.
  // "\xE2\x82" at the end of the input fails at len 2 and is one sequence, not two.
  std::size_t len = 1;
  for (std::size_t i = 0; i < need; ++i) {
    if (pos + len >= bytes.size()) return {0, len, false};
    const unsigned char b = byte_at(bytes, pos + len);
    // Only the first continuation byte has the narrowed range; later ones are always 80 to BF.
    const unsigned char first_lo = i == 0 ? lo : 0x80;
    const unsigned char first_hi = i == 0 ? hi : 0xBF;
    if (!in_range(b, first_lo, first_hi)) return {0, len, false};
    // For F0 9F 98 80, cp goes 0, 0x1F, 0x7D8, 0x1F600.
    cp = (cp << 6) | (b & 0x3Fu);
    ++len;
  }
  return {cp, len, true};
}

bool is_valid_utf8(std::string_view bytes) {
  // Text that is all ASCII is accepted by the word-at-a-time scan without decoding.
  if (is_ascii(bytes)) return true;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (byte_at(bytes, pos) < 0x80) {
      ++pos;
      continue;
    }
    const DecodedChar d = decode_utf8_char(bytes, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string to_text_lossy(std::string_view bytes) {
  // The three UTF-8 bytes of U+FFFD.
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  // The output is one byte longer for each invalid byte turned into three, so the reserve is only
  // a starting size.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const DecodedChar d = decode_utf8_char(bytes, pos);
    if (d.valid) {
      out.append(bytes.substr(pos, d.length));
    } else {
      out.append(replacement);
    }
    // The length is always at least 1, so the loop always advances.
    pos += d.length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Tab, line feed, vertical tab, form feed, carriage return and space.
bool is_ascii_white_space(unsigned char b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; }

// Whether the character at `pos` is white space, and its length in bytes.
// ASCII bytes are answered without decoding; only a byte of 0x80 or above
// starts a sequence that needs it.
struct WhiteSpaceProbe {
  bool white_space;
  std::size_t length;
};

WhiteSpaceProbe probe_white_space(std::string_view text, std::size_t pos) {
  const unsigned char b = byte_at(text, pos);
  if (b < 0x80) return {is_ascii_white_space(b), 1};
  const DecodedChar d = decode_utf8_char(text, pos);
  // An invalid sequence counts as non-white-space and is stepped over whole, so it stays inside a
  // token.
  return {d.valid && is_white_space(d.code_point), d.length};
}

}  // namespace

// Eight bytes at a time, then the rest one by one.
bool is_ascii(std::string_view text) {
  constexpr std::uint64_t high_bits = 0x8080808080808080u;
  std::size_t pos = 0;
  for (; pos + 8 <= text.size(); pos += 8) {
    std::uint64_t word = 0;
    // memcpy reads the eight bytes without an aligned load. The mask has the same bit in every
    // byte, so byte order does not matter.
    std::memcpy(&word, text.data() + pos, 8);
    if ((word & high_bits) != 0) return false;
  }
  // At most seven bytes remain here.
  for (; pos < text.size(); ++pos) {
    if (byte_at(text, pos) >= 0x80) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  // ASCII text is trimmed from both ends without decoding.
  if (is_ascii(text)) {
    std::size_t first = 0;
    std::size_t last_end = text.size();
    while (first < last_end && is_ascii_white_space(byte_at(text, first))) ++first;
    while (last_end > first && is_ascii_white_space(byte_at(text, last_end - 1))) --last_end;
    return text.substr(first, last_end - first);
  }
  // White space beyond ASCII is found only by decoding from the start.
  std::size_t first = text.size();
  std::size_t last_end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const WhiteSpaceProbe p = probe_white_space(text, pos);
    if (!p.white_space) {
      if (first == text.size()) first = pos;
      last_end = pos + p.length;
    }
    pos += p.length;
  }
  // All white space gives an empty view at the start of the text.
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, last_end - first);
}

// Advances over characters whose white-space class equals `white_space` and stops at the first
// that differs, or at the end.
std::size_t WhiteSpaceTokens::skip_decoding(std::size_t pos, bool white_space) const {
  while (pos < text_.size()) {
    const WhiteSpaceProbe p = probe_white_space(text_, pos);
    if (p.white_space != white_space) break;
    pos += p.length;
  }
  return pos;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // Unequal lengths fail before any byte is compared; bytes outside A to Z are compared unchanged.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace sentrel
