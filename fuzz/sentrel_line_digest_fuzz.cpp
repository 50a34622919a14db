// A line reduced by LineDigest, its bytes fed in two pieces split anywhere,
// is valid UTF-8 exactly when the line is, and then gets exactly the answer
// the whole line gets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "line_digest.h"
#include "service_loop.h"
#include "text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::string answer(std::string_view line) {
  sentrel::LocalAgentRuntime runtime = sentrel::LocalAgentRuntime::in_memory_for_tests();
  sentrel::OutputBuffer out;
  for (const char* prelude : {"REGISTER 7", "UPDATE_RUNNING 7", "REGISTER 8"}) {
    check(sentrel::append_local_service_line_answer(runtime, prelude, out).has_value());
  }
  out.clear();
  check(sentrel::append_local_service_line_answer(runtime, line, out).has_value());
  return std::string(out.view());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (line.find('\n') != std::string_view::npos) return 0;
  const std::size_t split = line.empty() ? 0 : data[0] % (line.size() + 1);
  sentrel::LineDigest digest;
  digest.feed(line.substr(0, split));
  digest.feed(line.substr(split));
  check(digest.valid_utf8() == sentrel::is_valid_utf8(line));
  if (digest.valid_utf8()) check(answer(digest.text()) == answer(line));
  return 0;
}
