// A request line and a batch never crash, and always answer as the protocol
// says: one JSON object line per non-blank line up to a shutdown line, the
// noop line for a batch without requests, every line a flat object that
// begins with "ok" and ends with "cloudVisible":false. The tokeniser and the
// trim, which take shortcuts for ASCII, agree with a plain character-by-
// character reading of the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service_loop.h"
#include "text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void check_response(std::string_view line) {
  check(line.find('\n') == std::string_view::npos);
  check(line.rfind(R"({"ok":)", 0) == 0);
  check(ends_with(line, R"("cloudVisible":false})") ||
        ends_with(line, R"("cloudVisible":false,"terminalPlaintextVisible":false})"));
}

// Tokens and trimmed text found by decoding every character.
struct PlainReading {
  std::vector<std::string_view> tokens;
  std::string_view trimmed;
};

PlainReading read_plainly(std::string_view text) {
  PlainReading reading;
  std::size_t pos = 0;
  std::size_t token_start = std::string_view::npos;
  std::size_t first = std::string_view::npos;
  std::size_t last_end = 0;
  while (pos < text.size()) {
    const sentrel::DecodedChar d = sentrel::decode_utf8_char(text, pos);
    const bool white = d.valid && sentrel::is_white_space(d.code_point);
    if (white && token_start != std::string_view::npos) {
      reading.tokens.push_back(text.substr(token_start, pos - token_start));
      token_start = std::string_view::npos;
    }
    if (!white) {
      if (token_start == std::string_view::npos) token_start = pos;
      if (first == std::string_view::npos) first = pos;
      last_end = pos + d.length;
    }
    pos += d.length;
  }
  if (token_start != std::string_view::npos) reading.tokens.push_back(text.substr(token_start));
  reading.trimmed = first == std::string_view::npos ? text.substr(0, 0)
                                                    : text.substr(first, last_end - first);
  return reading;
}

void check_text_rules(std::string_view text) {
  const PlainReading plain = read_plainly(text);
  check(sentrel::trim_white_space(text) == plain.trimmed);
  sentrel::WhiteSpaceTokens tokens(text);
  for (const std::string_view expected : plain.tokens) {
    const auto token = tokens.next();
    check(token.has_value() && *token == expected);
  }
  check(!tokens.next().has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = sentrel::to_text_lossy(
      std::string_view(reinterpret_cast<const char*>(data), size));

  // The raw bytes too: invalid sequences are token characters.
  check_text_rules(std::string_view(reinterpret_cast<const char*>(data), size));
  check_text_rules(text);

  sentrel::LocalAgentRuntime runtime = sentrel::LocalAgentRuntime::in_memory_for_tests();
  const auto output = sentrel::dispatch_local_service_batch_with_runtime(runtime, text);
  check(output.has_value());  // the counter cannot reach its limit here
  check(!output->empty() && output->back() == '\n');

  // Count the lines the batch must answer.
  std::size_t expected = 0;
  bool shutdown = false;
  std::size_t pos = 0;
  while (pos < text.size() && !shutdown) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? text.size() : nl;
    const std::string_view line = sentrel::trim_white_space(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    ++expected;
    shutdown = sentrel::local_service_line_requests_shutdown(line);
  }
  std::size_t lines = 0;
  std::string_view rest = *output;
  std::string_view last;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    last = rest.substr(0, nl);
    check_response(last);
    rest.remove_prefix(nl + 1);
    ++lines;
  }
  if (expected == 0) {
    check(*output == std::string(sentrel::noop_line) + "\n");
  } else {
    check(lines == expected);
    check(shutdown == (last == sentrel::shutdown_line));
  }
  // Runtime responses plus parse failures: never more events than lines.
  check(runtime.audit_events().size() <= expected);

  // The first line alone through the line layer.
  const std::string_view first = std::string_view(text).substr(0, text.find('\n'));
  sentrel::LocalAgentRuntime single = sentrel::LocalAgentRuntime::in_memory_for_tests();
  const auto answer = sentrel::dispatch_local_service_line_with_runtime(single, first);
  check(answer.has_value());
  check(answer->has_value() == !sentrel::trim_white_space(first).empty());
  if (*answer) check_response(**answer);
  return 0;
}
