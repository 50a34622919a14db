// harnex-mcp's message handling on arbitrary lines, before and after
// initialize: every reply is one JSON-RPC 2.0 message (or a batch of them),
// and a request object with a valid id is answered with exactly that id.
// harnex is a path that does not exist, so no terminal is ever started;
// lines that name a visible session id are skipped, so nothing connects to
// a real control socket.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool initialize_first = (data[0] & 1U) != 0;
  const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (line.find("lcs_") != std::string_view::npos || line.find('\n') != std::string_view::npos) return 0;
  harnex_mcp::TerminalTools tools(harnex_mcp::ToolsConfig{"/nonexistent/harnex", -1});
  harnex_mcp::McpProtocol protocol(tools, "0");
  if (initialize_first &&
      !protocol.handle_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})")) {
    std::abort();
  }
  const auto reply = protocol.handle_line(line);
  const json request = json::parse(line, nullptr, false);
  if (!reply) {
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
    if (request.is_object() && request.contains("method") && request.contains("id") &&
        (request["id"].is_string() || request["id"].is_number_integer()) && parsed["id"] != request["id"]) {
      std::abort();
    }
  }
  return 0;
}
