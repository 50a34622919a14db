// The one JSON-line writer of harnex. Every line the program prints (plan,
// fixture summary, read-only output, persistent-session events, control
// replies) is built with it, member by member in call order, so a line reads
// like its field table.
//
// Text values are never escaped: every text value of this program is a fixed
// vocabulary word, a redacted label or base64url, none of which holds a
// quote, a backslash or a control byte. text() asserts that in debug builds,
// so a caller that passes anything else fails loudly in tests instead of
// slipping an unescaped value into a line.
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
    body_ += '"';
    body_ += value;
    body_ += '"';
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
    body_ += '"';
    body_ += value;
    body_ += '"';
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
