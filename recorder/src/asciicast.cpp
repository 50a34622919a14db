// The asciicast v2 lines; see asciicast.h. Pure text: prints nothing.
#include "recorder/asciicast.h"

#include <array>
#include <charconv>
#include <cstring>

namespace recorder {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// Whether a byte goes into a JSON string as it is: printable ASCII other
// than the two characters JSON escapes.
constexpr std::array<bool, 256> plain_table = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

// The length of the sequence a lead byte starts, and the range its second
// byte must fall in (the rest are always 80..BF); 0 for a byte that starts
// nothing.
struct Lead {
  std::uint8_t length;
  std::uint8_t second_low;
  std::uint8_t second_high;
};

constexpr Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing past U+10FFFF
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// How many bytes from `p` form a valid sequence (its length), or the
// maximal ill-formed part to replace (returned negative), or 0 when the
// bytes so far are a valid start that `n` cut off.
int classify(const unsigned char* p, std::size_t n) {
  const Lead lead = lead_of(p[0]);
  if (lead.length == 0) return -1;
  for (std::size_t i = 1; i < lead.length; ++i) {
    if (i >= n) return 0;
    const unsigned char low = i == 1 ? lead.second_low : 0x80;
    const unsigned char high = i == 1 ? lead.second_high : 0xBF;
    if (p[i] < low || p[i] > high) return -static_cast<int>(i);
  }
  return lead.length;
}

void append_control(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(escaped, sizeof escaped);
    }
  }
}

// Appends whole sequences from `bytes`; returns how many bytes at the end
// were left as a cut-off start (only when not `final`).
std::size_t append_body(std::string& out, std::string_view bytes, bool final) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && plain_table[p[run]]) ++run;
    if (run > i) {
      out.append(bytes.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      append_control(out, c);
      ++i;
      continue;
    }
    const int k = classify(p + i, n - i);
    if (k > 0) {
      out.append(bytes.data() + i, static_cast<std::size_t>(k));
      i += static_cast<std::size_t>(k);
    } else if (k < 0) {
      out += replacement;
      i += static_cast<std::size_t>(-k);
    } else if (final) {
      out += replacement;
      i = n;
    } else {
      return n - i;
    }
  }
  return 0;
}

void append_number(std::string& out, std::int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

void append_json_text(std::string& out, std::string_view bytes, Utf8Carry& carry, bool final) {
  if (carry.size_ > 0) {
    // Complete the held start with the first bytes of this chunk: at most
    // four bytes decide it.
    char joined[7];
    std::memcpy(joined, carry.bytes_, carry.size_);
    const std::size_t extra = std::min<std::size_t>(bytes.size(), 4 - carry.size_);
    if (extra > 0) std::memcpy(joined + carry.size_, bytes.data(), extra);
    const std::size_t held = carry.size_;
    const int k = classify(reinterpret_cast<const unsigned char*>(joined), held + extra);
    carry.size_ = 0;
    if (k == 0 && !final) {
      // Still cut off: the whole chunk joins the held start.
      if (extra > 0) std::memcpy(carry.bytes_ + held, bytes.data(), extra);
      carry.size_ = held + extra;
      return;
    }
    std::size_t used = 0;  // bytes of `joined` taken
    if (k > 0) {
      out.append(joined, static_cast<std::size_t>(k));
      used = static_cast<std::size_t>(k);
    } else {
      out += replacement;
      used = k < 0 ? static_cast<std::size_t>(-k) : held + extra;
    }
    // The held bytes all belong to the first sequence or its ill-formed
    // part: a held start is a valid prefix, so it fails only past its end.
    bytes.remove_prefix(used > held ? used - held : 0);
  }
  const std::size_t cut = append_body(out, bytes, final);
  // An empty view may have no data at all: memcpy must not see it.
  if (cut > 0) std::memcpy(carry.bytes_, bytes.data() + bytes.size() - cut, cut);
  carry.size_ = cut;
}

std::string json_text(std::string_view bytes) {
  std::string out;
  Utf8Carry carry;
  append_json_text(out, bytes, carry, true);
  return out;
}

std::string header_line(const Header& header) {
  std::string out = R"({"version":2,"width":)";
  append_number(out, header.columns);
  out += R"(,"height":)";
  append_number(out, header.rows);
  out += R"(,"timestamp":)";
  append_number(out, header.timestamp);
  out += R"(,"env":{)";
  if (header.has_term) {
    out += R"("TERM":")";
    out += json_text(header.term);
    out += '"';
  }
  out += "}}\n";
  return out;
}

void append_seconds(std::string& out, std::int64_t microseconds) {
  if (microseconds < 0) microseconds = 0;
  append_number(out, microseconds / 1000000);
  char frac[8] = {'.', '0', '0', '0', '0', '0', '0', '\0'};
  auto rest = microseconds % 1000000;
  for (int d = 6; d >= 1; --d) {
    frac[d] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  out.append(frac, 7);
}

void append_resize_event(std::string& out, std::int64_t microseconds, std::uint16_t columns,
                         std::uint16_t rows) {
  out += '[';
  append_seconds(out, microseconds);
  out += R"(,"r",")";
  append_number(out, columns);
  out += 'x';
  append_number(out, rows);
  out += "\"]\n";
}

void append_marker_event(std::string& out, std::int64_t microseconds, std::string_view label) {
  out += '[';
  append_seconds(out, microseconds);
  out += R"(,"m",")";
  out += label;
  out += "\"]\n";
}

void append_text_event(std::string& out, std::int64_t microseconds, char kind,
                       std::string_view bytes, Utf8Carry& carry, bool final) {
  const std::size_t start = out.size();
  out += '[';
  append_seconds(out, microseconds);
  out += ",\"";
  out += kind;
  out += "\",\"";
  const std::size_t text_start = out.size();
  append_json_text(out, bytes, carry, final);
  if (out.size() == text_start) {
    out.resize(start);
    return;
  }
  out += "\"]\n";
}

}  // namespace recorder
