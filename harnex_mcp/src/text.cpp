// UTF-8 repair and the bounded output store.
#include "text.h"

namespace harnex_mcp {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t valid_sequence(std::string_view s) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string to_utf8_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t n = valid_sequence(bytes);
    if (n == 0) {
      text += replacement;
      bytes.remove_prefix(1);
    } else {
      text.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return text;
}

void OutputStore::append(std::string_view bytes) {
  bytes_.append(bytes);
  // Trimmed once twice the bound is reached, so appends stay linear.
  if (bytes_.size() >= 2 * max_terminal_text_bytes) {
    const std::size_t drop = bytes_.size() - max_terminal_text_bytes;
    dropped_ += drop;
    bytes_.erase(0, drop);
  }
}

OutputStore::Taken OutputStore::take() {
  std::string_view kept = bytes_;
  std::uint64_t dropped = dropped_;
  if (kept.size() > max_terminal_text_bytes) {
    dropped += kept.size() - max_terminal_text_bytes;
    kept.remove_prefix(kept.size() - max_terminal_text_bytes);
  }
  // A cut may have split a character: its continuation bytes go too.
  if (dropped > 0) {
    for (int i = 0; i < 3 && !kept.empty() && (static_cast<unsigned char>(kept[0]) & 0xC0) == 0x80; ++i) {
      kept.remove_prefix(1);
      ++dropped;
    }
  }
  Taken taken;
  taken.text = to_utf8_text(kept);
  // Repair can only lengthen the text (up to three bytes for one); the
  // newest characters are kept.
  if (taken.text.size() > max_terminal_text_bytes) {
    std::size_t cut = taken.text.size() - max_terminal_text_bytes;
    while (cut < taken.text.size() && (static_cast<unsigned char>(taken.text[cut]) & 0xC0) == 0x80) ++cut;
    taken.text.erase(0, cut);
    taken.truncated = true;
  }
  taken.dropped_bytes = dropped;
  taken.truncated = taken.truncated || dropped > 0;
  bytes_.clear();
  dropped_ = 0;
  return taken;
}

}  // namespace harnex_mcp
