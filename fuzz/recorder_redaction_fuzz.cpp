// The recording's output filter and text encoder on arbitrary bytes. Checks:
// the filtered output never grows, holds no string sequence's start (and no
// ESC ESC), is the same however the input is cut into chunks, and passes a
// second filtering unchanged; the JSON text of it holds no raw control byte
// and no unescaped quote, however it is cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "recorder/asciicast.h"
#include "recorder/redaction.h"

namespace {

std::string redact(std::string_view bytes, std::size_t cut) {
  recorder::OutputRedactor r;
  std::string out;
  r.filter(bytes.substr(0, cut), out);
  r.filter(bytes.substr(cut), out);
  r.finish(out);
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % size;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t at = cut <= in.size() ? cut : in.size();

  const std::string whole = redact(in, in.size());
  check(redact(in, at) == whole);
  check(whole.size() <= in.size());
  for (std::size_t i = 0; i + 1 < whole.size(); ++i) {
    if (whole[i] != '\x1b') continue;
    const char next = whole[i + 1];
    check(next != ']' && next != 'P' && next != 'X' && next != '^' && next != '_' && next != '\x1b');
  }
  check(redact(whole, whole.size() / 2) == whole);

  const std::string text = recorder::json_text(in);
  std::string pieces;
  recorder::Utf8Carry carry;
  recorder::append_json_text(pieces, in.substr(0, at), carry, false);
  recorder::append_json_text(pieces, in.substr(at), carry, true);
  check(pieces == text);
  bool escaped = false;
  for (const char c : text) {
    check(static_cast<unsigned char>(c) >= 0x20);
    check(c != '"' || escaped);
    escaped = !escaped && c == '\\';
  }
  return 0;
}
