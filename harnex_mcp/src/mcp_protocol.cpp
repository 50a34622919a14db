// Message checks, the lifecycle and the method table of the MCP server.
#include "mcp_protocol.h"

#include <algorithm>
#include <utility>

namespace harnex_mcp {
namespace {

using nlohmann::json;

constexpr std::string_view server_instructions =
    "Terminals for running and driving programs: terminal_start runs a command in a hidden terminal; "
    "terminal_type and terminal_keys type into it; terminal_screen and terminal_wait show what it displays "
    "(wait for a regular expression on the screen instead of sleeping); terminal_output gives the raw output "
    "since the last call; terminal_close ends it. terminal_attach works in a terminal a person is using.";

// Batches exist only in this protocol version; earlier and later ones have none.
constexpr std::string_view batching_version = "2025-03-26";

json error_reply(const json& id, int code, std::string message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

json result_reply(const json& id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

// Arrays and objects nested deeper than this are refused before the message
// is parsed: reading, copying and freeing a parsed value recurses once per
// level, and no message of this protocol nests a tenth as deep.
constexpr int max_nesting_depth = 64;

// Whether `text` opens more than `limit` arrays or objects inside one
// another, strings skipped. A scan of the text, so it holds for any input.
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
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The member `key` of an object, or null when it has none; never a copy.
const json& member(const json& object, std::string_view key) {
  static const json none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

std::string dump(const json& message) {
  // Text that is not UTF-8 never reaches here (terminal text is repaired
  // first); replace keeps dump from throwing all the same.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_request_method(std::string_view method) {
  return method == "initialize" || method == "ping" || method == "tools/list" || method == "tools/call";
}

}  // namespace

McpProtocol::McpProtocol(TerminalTools& tools, std::string server_version)
    : tools_(tools), server_version_(std::move(server_version)) {}

std::string McpProtocol::overlong_line_reply() {
  return dump(error_reply(nullptr, parse_error, "Parse error: the message is too long"));
}

std::optional<std::string> McpProtocol::handle_line(std::string_view line, CallRunner* runner) {
  if (std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; })) {
    return std::nullopt;
  }
  if (nests_deeper_than(line, max_nesting_depth)) {
    return dump(error_reply(nullptr, invalid_request,
                            "Invalid Request: arrays and objects nested deeper than " +
                                std::to_string(max_nesting_depth) + " levels"));
  }
  const json message = json::parse(line, nullptr, false);
  if (message.is_discarded()) return dump(error_reply(nullptr, parse_error, "Parse error: not JSON"));
  if (message.is_array()) {
    if (message.empty()) return dump(error_reply(nullptr, invalid_request, "Invalid Request: an empty batch"));
    if (protocol_version_ != batching_version) {
      return dump(error_reply(nullptr, invalid_request,
                              "Invalid Request: batches are not part of this protocol version"));
    }
    json replies = json::array();
    for (const auto& element : message) {
      const bool initialize = element.is_object() && member(element, "method") == "initialize";
      json reply = initialize ? error_reply(valid_id(member(element, "id")) ? member(element, "id") : json(),
                                            invalid_request,
                                            "Invalid Request: initialize must not be in a batch")
                              : handle_message(element, nullptr);
      if (!reply.is_null()) replies.push_back(std::move(reply));
    }
    if (replies.empty()) return std::nullopt;
    return dump(replies);
  }
  json reply = handle_message(message, runner);
  if (reply.is_null()) return std::nullopt;
  return dump(reply);
}

json McpProtocol::handle_message(const json& message, CallRunner* runner) {
  if (!message.is_object()) return error_reply(nullptr, invalid_request, "Invalid Request: not an object");
  const bool has_id = message.contains("id");
  const json id = has_id && valid_id(message["id"]) ? message["id"] : json();
  if (!message.contains("method")) {
    // A response to a request of ours; this server sends none, so there is nothing to match.
    if (message.contains("result") || message.contains("error")) return nullptr;
    return error_reply(id, invalid_request, "Invalid Request: no method");
  }
  if (member(message, "jsonrpc") != "2.0") {
    return error_reply(id, invalid_request, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  if (!message["method"].is_string()) return error_reply(id, invalid_request, "Invalid Request: method must be a string");
  const std::string method = message["method"].get<std::string>();
  if (has_id && !valid_id(message["id"])) {
    return error_reply(nullptr, invalid_request, "Invalid Request: id must be a string or an integer");
  }
  static const json no_params = json::object();
  const json& params = message.contains("params") ? message["params"] : no_params;
  if (!has_id) {
    // A notification gets no reply, unless it is a request without its id.
    if (is_request_method(method)) return error_reply(nullptr, invalid_request, "Invalid Request: a request needs an id");
    // A cancel names a request of this client; one that is unknown or has
    // ended already is passed over, as is a malformed one.
    if (method == "notifications/cancelled" && runner != nullptr && params.is_object()) {
      const json& request = member(params, "requestId");
      if (valid_id(request)) runner->cancel(request);
    }
    return nullptr;
  }
  if (!params.is_object()) return error_reply(id, invalid_params, "Invalid params: params must be an object");
  return dispatch(method, id, params, runner);
}

json McpProtocol::dispatch(const std::string& method, const json& id, const json& params, CallRunner* runner) {
  if (method == "ping") return result_reply(id, json::object());
  if (method == "initialize") return initialize(id, params);
  if (!is_request_method(method)) return error_reply(id, method_not_found, "Method not found: " + method.substr(0, 64));
  if (protocol_version_.empty()) return error_reply(id, invalid_request, "Invalid Request: initialize first");
  if (method == "tools/list") {
    if (params.contains("cursor") && !params["cursor"].is_string()) {
      return error_reply(id, invalid_params, "Invalid params: cursor must be a string");
    }
    return result_reply(id, {{"tools", TerminalTools::catalogue()}});
  }
  if (runner == nullptr) return call_tool(id, params, CallControl{});
  const json& meta = member(params, "_meta");
  static const json no_token;
  const json& token = meta.is_object() ? member(meta, "progressToken") : no_token;
  // The call runs on with its own copy of the params (their nesting is bounded).
  std::string refusal;
  const bool started = runner->run(id, token, [this, id, call = params](const CallControl& control) {
    json reply = call_tool(id, call, control);
    return reply.is_null() ? std::string() : dump(reply);
  }, refusal);
  if (!started) return error_reply(id, invalid_request, "Invalid Request: " + refusal);
  return nullptr;
}

json McpProtocol::initialize(const json& id, const json& params) {
  if (!protocol_version_.empty()) return error_reply(id, invalid_request, "Invalid Request: already initialized");
  const auto requested = params.find("protocolVersion");
  if (requested == params.end() || !requested->is_string()) {
    return error_reply(id, invalid_params, "Invalid params: protocolVersion must be a string");
  }
  const std::string& asked = requested->get_ref<const std::string&>();
  const auto supported = std::find(supported_protocol_versions.begin(), supported_protocol_versions.end(), asked);
  protocol_version_ = supported != supported_protocol_versions.end() ? asked
                                                                      : std::string(supported_protocol_versions.front());
  return result_reply(id, {{"protocolVersion", protocol_version_},
                           {"capabilities", {{"tools", {{"listChanged", false}}}}},
                           {"serverInfo", {{"name", "harnex-mcp"}, {"title", "harnex terminals"},
                                           {"version", server_version_}}},
                           {"instructions", server_instructions}});
}

json McpProtocol::call_tool(const json& id, const json& params, const CallControl& control) {
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    return error_reply(id, invalid_params, "Invalid params: name must be a string");
  }
  static const json no_arguments = json::object();
  const json& arguments = params.contains("arguments") ? params["arguments"] : no_arguments;
  if (!arguments.is_object()) return error_reply(id, invalid_params, "Invalid params: arguments must be an object");
  auto result = tools_.call(name->get_ref<const std::string&>(), arguments, control);
  if (result && result->cancelled) return nullptr;
  if (!result) {
    return error_reply(id, invalid_params, "Invalid params: unknown tool " + name->get<std::string>().substr(0, 64));
  }
  json reply = {{"content", json::array({{{"type", "text"}, {"text", std::move(result->text)}}})}};
  if (!result->is_error) reply["structuredContent"] = std::move(result->structured);
  reply["isError"] = result->is_error;
  return result_reply(id, std::move(reply));
}

}  // namespace harnex_mcp
