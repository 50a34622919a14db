// harnex-mcp's message handling on arbitrary lines, before and after
// initialize: every reply is one JSON-RPC 2.0 message (or a batch of them),
// and a request object with a valid id is answered with exactly that id.
// A message nested past the protocol's depth is refused with id null. harnex
// is a path that does not exist, so no terminal is ever started; lines that
// name a visible session id or list the sessions (which looks for visible
// launches) are skipped, so nothing connects to a real control socket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp_protocol.h"
#include "terminal_tools.h"

namespace {

using nlohmann::json;

void check_message(const json& reply) {
  if (!reply.is_object() || reply.value("jsonrpc", json()) != "2.0" || !reply.contains("id")) std::abort();
  if (reply.contains("result") == reply.contains("error")) std::abort();
}

// Whether `text` opens more than `limit` arrays or objects inside one
// another, strings skipped: a second reading of the server's rule.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if ((c == '[' || c == '{') && ++depth > limit) {
      return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool initialize_first = (data[0] & 1U) != 0;
  const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (line.find("lcs_") != std::string_view::npos || line.find("terminal_list") != std::string_view::npos ||
      line.find('\n') != std::string_view::npos) {
    return 0;
  }
  harnex_mcp::TerminalTools tools(harnex_mcp::ToolsConfig{"/nonexistent/harnex", ""});
  harnex_mcp::McpProtocol protocol(tools, "0");
  if (initialize_first &&
      !protocol.handle_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})")) {
    std::abort();
  }
  const auto reply = protocol.handle_line(line);
  // A deep line is not read here: the fuzzer's own reading must not recurse without bound.
  const bool deep = nests_deeper_than(line, 64);
  const json request = deep ? json() : json::parse(line, nullptr, false);
  if (!reply) {
    if (deep) std::abort();
    // Silence only for notifications, responses and blank lines.
    if (!request.is_discarded() && request.is_object() && request.contains("id") && request.contains("method") &&
        (request["id"].is_string() || request["id"].is_number_integer())) {
      std::abort();
    }
    return 0;
  }
  const json parsed = json::parse(*reply, nullptr, false);
  if (parsed.is_discarded()) std::abort();
  if (parsed.is_array()) {
    for (const auto& element : parsed) check_message(element);
  } else {
    check_message(parsed);
    if (deep) {
      if (parsed["id"] != nullptr || parsed["error"]["code"] != -32600) std::abort();
      return 0;
    }
    if (request.is_object() && request.contains("method") && request.contains("id") &&
        (request["id"].is_string() || request["id"].is_number_integer()) && parsed["id"] != request["id"]) {
      std::abort();
    }
  }
  return 0;
}
