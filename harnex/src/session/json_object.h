// The one JSON-line writer of harnex. Every line the program prints (plan,
// fixture summary, read-only output, persistent-session events, control
// replies) is built with it, member by member in call order, so a line reads
// like its field table.
//
// Text values are written as they are: every text value of this program is a
// fixed vocabulary word, a redacted label or base64url, none of which holds a
// quote, a backslash, a control byte or a non-ASCII byte. text() asserts that
// in debug builds, so a caller that passes anything else fails loudly in
// tests; in a release build such a value is escaped (\uXXXX per odd byte)
// instead, so no byte can ever break a line or smuggle terminal text into it
// unescaped.
#pragma once

#include <cassert>
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace harnex {

namespace json_detail {

// True when `value` can stand between quotes as it is: printable ASCII
// without '"' and '\\'.
constexpr bool needs_no_escaping(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// Appends `value` between quotes; bytes that cannot stand there as they are
// become \u00XX escapes of the byte, keeping the line valid JSON.
inline void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  if (needs_no_escaping(value)) {
    out += value;
  } else {
    constexpr char hex[] = "0123456789abcdef";
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte <= 0x7e && c != '"' && c != '\\') {
        out += c;
      } else {
        const char escaped[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xf]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out += '"';
}

template <std::integral N>
void append_number(std::string& out, N value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  // to_chars cannot fail: 24 characters hold any 64-bit integer.
  out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

}  // namespace json_detail

class JsonObject {
 public:
  JsonObject() : body_("{") {}

  JsonObject& text(std::string_view name, std::string_view value) {
    assert(json_detail::needs_no_escaping(value));
    key(name);
    json_detail::append_quoted(body_, value);
    return *this;
  }

  template <std::integral N>
    requires(!std::same_as<N, bool>)
  JsonObject& number(std::string_view name, N value) {
    key(name);
    json_detail::append_number(body_, value);
    return *this;
  }

  JsonObject& boolean(std::string_view name, bool value) {
    key(name);
    body_ += value ? "true" : "false";
    return *this;
  }

  JsonObject& null(std::string_view name) {
    key(name);
    body_ += "null";
    return *this;
  }

  // A nested array or object that was itself built by this writer.
  JsonObject& raw(std::string_view name, std::string_view json) {
    key(name);
    body_ += json;
    return *this;
  }

  // The object without a line feed.
  std::string str() const { return body_ + '}'; }
  // The object and a line feed: one protocol line.
  std::string line() const { return body_ + "}\n"; }

 private:
  void key(std::string_view name) {
    assert(json_detail::needs_no_escaping(name));
    if (body_.size() > 1) body_ += ',';
    body_ += '"';
    body_ += name;
    body_ += "\":";
  }

  std::string body_;
};

class JsonArray {
 public:
  JsonArray() : body_("[") {}

  JsonArray& object(const JsonObject& value) { return raw(value.str()); }

  JsonArray& text(std::string_view value) {
    assert(json_detail::needs_no_escaping(value));
    separate();
    json_detail::append_quoted(body_, value);
    return *this;
  }

  template <std::integral N>
    requires(!std::same_as<N, bool>)
  JsonArray& number(N value) {
    separate();
    json_detail::append_number(body_, value);
    return *this;
  }

  JsonArray& raw(std::string_view json) {
    separate();
    body_ += json;
    return *this;
  }

  std::string str() const { return body_ + ']'; }

 private:
  void separate() {
    if (body_.size() > 1) body_ += ',';
  }

  std::string body_;
};

}  // namespace harnex
