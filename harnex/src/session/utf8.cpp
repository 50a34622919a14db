/*
 * Walks the bytes one encoded sequence at a time. The lead byte decides the sequence's length, and
 * the walk checks that enough continuation bytes follow, rejecting overlong forms, surrogates and
 * values above U+10FFFF.
 */
#include "session/utf8.h"

#include <cstddef>

namespace harnex {

bool is_valid_utf8(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Checks the bound first, so a sequence cut off at the end fails instead of reading past n.
  const auto continuation = [&](std::size_t k) { return k < n && (at(k) & 0xc0u) == 0x80u; };
  while (i < n) {
    const unsigned c = at(i);
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xc2 && c <= 0xdf) {
      if (!continuation(i + 1)) return false;
      i += 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      if (!continuation(i + 1) || !continuation(i + 2)) return false;
      const unsigned c1 = at(i + 1);
      if (c == 0xe0 && c1 < 0xa0) return false;   // overlong
      if (c == 0xed && c1 >= 0xa0) return false;  // surrogate
      i += 3;
    } else if (c >= 0xf0 && c <= 0xf4) {
      if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return false;
      const unsigned c1 = at(i + 1);
      if (c == 0xf0 && c1 < 0x90) return false;   // overlong
      if (c == 0xf4 && c1 >= 0x90) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace harnex
