/*
 * Encodes and decodes base64url without padding, and checks opaque input ids. The encoder turns
 * each 3-byte group into 4 symbols and a tail of 1 or 2 bytes into 2 or 3 symbols. The decoder
 * reverses this through a 256-entry table built at compile time from the same alphabet, so both
 * sides agree on every symbol.
 */
#include "session/base64url.h"

#include <array>
#include <cstdint>

namespace harnex {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Marks bytes outside the alphabet; no real index can equal it, since the alphabet has only 64
// symbols.
constexpr std::uint8_t invalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(invalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto decode_table = make_decode_table();

constexpr std::size_t max_input_id_bytes = 128;

// Keeps only the low 6 bits, so callers may pass shifted values with higher bits left over. For b0
// = 0xff, (b0 << 4) is 0xff0, whose low 6 bits are 48, giving 'w'.
char symbol(unsigned value) { return alphabet[value & 0x3fu]; }

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  const std::size_t full = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  // Four symbols per full group, plus rest + 1 for a tail. For example, 5 bytes are 1 group with
  // rest 2, so the output is 4 + 3 = 7 symbols.
  std::string out(full * 4 + (rest == 0 ? 0 : rest + 1), '\0');
  std::size_t o = 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (std::size_t g = 0; g < full; ++g) {
    const unsigned b0 = byte(3 * g), b1 = byte(3 * g + 1), b2 = byte(3 * g + 2);
    out[o++] = symbol(b0 >> 2);
    out[o++] = symbol((b0 << 4) | (b1 >> 4));
    out[o++] = symbol((b1 << 2) | (b2 >> 6));
    out[o++] = symbol(b2);
  }
  // One leftover byte gives its top 6 bits, then its low 2 bits moved to the top of a second
  // symbol.
  if (rest == 1) {
    const unsigned b0 = byte(3 * full);
    out[o++] = symbol(b0 >> 2);
    out[o++] = symbol(b0 << 4);
  } else if (rest == 2) {
    const unsigned b0 = byte(3 * full), b1 = byte(3 * full + 1);
    out[o++] = symbol(b0 >> 2);
    out[o++] = symbol((b0 << 4) | (b1 >> 4));
    out[o++] = symbol(b1 << 2);
  }
  return out;
}

WrapperResult<std::string> base64url_decode(std::string_view text) {
  const auto malformed = [] {
    return pty_core::fail(WrapperError::plain(WrapperErrorKind::InvalidPersistentSessionCommand));
  };
  // Remainder 1 would carry only 6 bits, less than a byte, so the encoder never produces it.
  if (text.size() % 4 == 1) return malformed();
  // Mirrors the encoder: 3 bytes per 4 symbols, plus one fewer than the tail's symbol count. For
  // example, 7 symbols give 3 + 2 = 5 bytes.
  std::string out(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1), '\0');
  std::size_t o = 0;
  unsigned values[4] = {0, 0, 0, 0};
  std::size_t filled = 0;
  const auto emit = [&](std::size_t count) {
    out[o++] = static_cast<char>(((values[0] << 2) | (values[1] >> 4)) & 0xffu);
    if (count > 1) out[o++] = static_cast<char>(((values[1] << 4) | (values[2] >> 2)) & 0xffu);
    if (count > 2) out[o++] = static_cast<char>(((values[2] << 6) | values[3]) & 0xffu);
  };
  for (const char c : text) {
    const std::uint8_t v = decode_table[static_cast<unsigned char>(c)];
    if (v == invalid) return malformed();
    values[filled++] = v;
    if (filled == 4) {
      emit(3);
      filled = 0;
    }
  }
  // Only a tail of 2 or 3 symbols gets here, since the length check rules out 1. It is zero-filled
  // and yields filled - 1 bytes, and the & 0xff drops the low bits of the last symbol.
  if (filled > 0) {
    for (std::size_t i = filled; i < 4; ++i) values[i] = 0;
    emit(filled - 1);
  }
  return out;
}

// Checks the same 64 characters as the alphabet, but directly by character ranges, with at most
// 128 bytes.
bool is_opaque_input_id(std::string_view text) {
  if (text.empty() || text.size() > max_input_id_bytes) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace harnex
