// The Model Context Protocol over JSON-RPC 2.0, one message per line, for a
// server with tools: the lifecycle (initialize with version negotiation,
// notifications/initialized), ping, tools/list and tools/call, cancellation
// and progress, and every protocol error. Owns no descriptor: a line in, a
// line out; a tool call may instead be handed to a CallRunner, which
// writes its reply when it ends.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "terminal_tools.h"

namespace harnex_mcp {

// Runs tool calls apart from the line handler (on threads of their own).
class CallRunner {
 public:
  virtual ~CallRunner() = default;
  // A call that runs until `work` returns its reply line, which the runner
  // writes unless the call was cancelled meanwhile. `progress_token`: the
  // request's, null when none. False (nothing started) when a call with
  // this id is still running or no more calls can run at once; `refusal`
  // then says why.
  virtual bool run(const nlohmann::json& id, const nlohmann::json& progress_token,
                   std::function<std::string(const CallControl&)> work, std::string& refusal) = 0;
  // Cancels the running call with this id; nothing when there is none.
  virtual void cancel(const nlohmann::json& id) = 0;
};

// Newest first; an initialize asking for another version gets the first.
inline constexpr std::array<std::string_view, 4> supported_protocol_versions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// JSON-RPC error codes.
inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;

class McpProtocol {
 public:
  McpProtocol(TerminalTools& tools, std::string server_version);

  // One message line (without its line feed) in; the line to write back
  // (without its line feed), when one is due now. With a runner, a
  // tools/call that is not in a batch runs there and its reply comes later;
  // without one it runs here, to its end.
  std::optional<std::string> handle_line(std::string_view line, CallRunner* runner = nullptr);

  // A reply to a line too long to be read: a parse error.
  static std::string overlong_line_reply();

 private:
  TerminalTools& tools_;
  std::string server_version_;
  std::string protocol_version_;  // empty until initialize succeeded

  // The reply to one message; null when none is due (a notification, a response).
  nlohmann::json handle_message(const nlohmann::json& message, CallRunner* runner);
  nlohmann::json dispatch(const std::string& method, const nlohmann::json& id, const nlohmann::json& params,
                          CallRunner* runner);
  nlohmann::json initialize(const nlohmann::json& id, const nlohmann::json& params);
  nlohmann::json call_tool(const nlohmann::json& id, const nlohmann::json& params, const CallControl& control);
};

}  // namespace harnex_mcp
