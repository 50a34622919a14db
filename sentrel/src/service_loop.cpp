// Request lines, batches and response JSON; see service_loop.h. Performs no
// input or output.
#include "service_loop.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <limits>

#include "text.h"

namespace sentrel {

namespace {

[[maybe_unused]] bool needs_no_escaping(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

}  // namespace

void JsonObject::key(std::string_view name) {
  if (buf_.size() > 1) buf_.push_back(',');
  buf_.push_back('"');
  buf_.append(name);
  buf_.append("\":");
}

JsonObject& JsonObject::text(std::string_view name, std::string_view value) {
  assert(needs_no_escaping(value));
  key(name);
  buf_.push_back('"');
  buf_.append(value);
  buf_.push_back('"');
  return *this;
}

JsonObject& JsonObject::number(std::string_view name, std::uint64_t value) {
  key(name);
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  assert(ec == std::errc());
  buf_.append(digits, static_cast<std::size_t>(end - digits));
  return *this;
}

JsonObject& JsonObject::boolean(std::string_view name, bool value) {
  key(name);
  buf_.append(value ? "true" : "false");
  return *this;
}

JsonObject& JsonObject::null(std::string_view name) {
  key(name);
  buf_.append("null");
  return *this;
}

JsonObject& JsonObject::raw(std::string_view name, std::string_view json) {
  key(name);
  buf_.append(json);
  return *this;
}

std::optional<std::uint64_t> read_u64(std::optional<std::string_view> token) {
  if (!token) return std::nullopt;
  std::string_view digits = *token;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<bool> read_bool(std::optional<std::string_view> token) {
  if (!token) return std::nullopt;
  if (*token == "true") return true;
  if (*token == "false") return false;
  return std::nullopt;
}

bool local_service_line_requests_shutdown(std::string_view line) {
  return equals_ignore_ascii_case(trim_white_space(line), "shutdown");
}

namespace {

std::optional<std::uint64_t> read_session_id(std::optional<std::string_view> token) {
  const auto id = read_u64(token);
  if (!id || *id == 0) return std::nullopt;
  return id;
}

LocalAgentRuntimeResponse parse_failure(std::string_view operation) {
  return RejectionResponse{std::string(operation), ResponseCode::UnsupportedOperation};
}

// The request a line asks for, or the parse failure's operation word.
struct ParsedLine {
  std::optional<LocalAgentRuntimeRequest> request;
  std::string_view failed_operation;
};

ParsedLine parse_line(WhiteSpaceTokens& tokens, std::string_view verb) {
  const auto token = LocalAuthToken::placeholder();
  if (verb == "REGISTER") {
    const auto id = read_session_id(tokens.next());
    if (!id) return {std::nullopt, "register"};
    RegisterSessionRequest session;
    session.session_id = *id;
    session.runtime_state = 1;
    session.runtime_detail = 0;
    return {RegisterRequest{token, std::move(session)}, {}};
  }
  if (verb == "UPDATE_RUNNING") {
    const auto id = read_session_id(tokens.next());
    if (!id) return {std::nullopt, "update"};
    return {UpdateRequest{token, *id, absent_state_code, 0,
                          static_cast<std::uint8_t>(SessionLifecycle::Running)},
            {}};
  }
  if (verb == "ATTACH") {
    const auto id = read_session_id(tokens.next());
    if (!id) return {std::nullopt, "attach"};
    return {AttachRequest{token, *id}, {}};
  }
  if (verb == "REVOKE") {
    const auto id = read_session_id(tokens.next());
    if (!id) return {std::nullopt, "revoke"};
    return {RevokeRequest{token, *id}, {}};
  }
  if (verb == "REVOKE_ALL") return {RevokeAllRequest{token}, {}};
  if (verb == "READINESS") {
    const auto id = read_session_id(tokens.next());
    if (!id) return {std::nullopt, "readiness"};
    return {ReadinessRequest{token, *id}, {}};
  }
  if (verb == "SNAPSHOT") return {SnapshotRequest{token}, {}};
  if (verb == "HANDOFF") {
    constexpr std::string_view op = "terminal_handoff";
    const auto id = read_session_id(tokens.next());
    if (!id) return {std::nullopt, op};
    const auto input = read_u64(tokens.next());
    if (!input) return {std::nullopt, op};
    const auto output = read_u64(tokens.next());
    if (!output) return {std::nullopt, op};
    const auto frames = read_u64(tokens.next());
    if (!frames) return {std::nullopt, op};
    const auto truncated = read_bool(tokens.next());
    if (!truncated || tokens.next()) return {std::nullopt, op};
    return {TerminalHandoffRequest{token, *id, *input, *output, *frames, LifecyclePhase::Forwarding,
                                   RuntimeBackend::ProcessFixture, std::nullopt, *truncated},
            {}};
  }
  return {UnsupportedRequest{"unsupported"}, {}};
}

std::string control_object(const std::string& endpoint_ref, ControlEndpointKind kind,
                           ControlState state) {
  return JsonObject()
      .text("endpointRef", endpoint_ref)
      .text("endpointKind", to_word(kind))
      .text("controlState", to_word(state))
      .boolean("requiresApplicationLayerEncryption", true)
      .boolean("cloudVisible", false)
      .boolean("terminalBytesVisible", false)
      .boolean("terminalPlaintextVisible", false)
      .str();
}

std::string accepted_line(const AcceptedResponse& r) {
  return JsonObject()
      .boolean("ok", true)
      .text("operation", r.operation)
      .text("code", to_word(ResponseCode::Ok))
      .number("sessionId", r.session_id)
      .number("registryVersion", r.registry_version)
      .boolean("cloudVisible", false)
      .str();
}

std::string readiness_line(const ReadinessResponse& r) {
  return JsonObject()
      .boolean("ok", true)
      .text("operation", "readiness")
      .text("code", to_word(ResponseCode::Ok))
      .number("sessionId", r.session_id)
      .text("readiness", to_word(r.readiness))
      .boolean("requiresApplicationLayerEncryption",
               r.readiness == SessionReadiness::LiveRemoteEncrypted)
      .raw("visibleControl", control_object(r.endpoint_ref, r.endpoint_kind, r.control_state))
      .boolean("cloudVisible", false)
      .str();
}

std::string snapshot_session_object(const LocalAgentSnapshotSessionSummary& s) {
  return JsonObject()
      .number("sessionId", s.session_id)
      .text("lifecycle", to_word(s.lifecycle))
      .text("readiness", to_word(s.readiness))
      .raw("visibleControl", control_object(s.endpoint_ref, s.endpoint_kind, s.control_state))
      .boolean("requiresApplicationLayerEncryption",
               s.readiness == SessionReadiness::LiveRemoteEncrypted)
      .boolean("remoteAttached", s.remote_attached)
      .boolean("revoked", s.revoked)
      .boolean("capturesExistingProcesses", s.captures_existing_processes)
      .boolean("requiresHarnexLaunch", s.requires_harnex_launch)
      .boolean("cloudVisible", false)
      .boolean("terminalPlaintextVisible", false)
      .str();
}

std::string snapshot_line(const SnapshotResponse& r) {
  std::string sessions = "[";
  for (const auto& s : r.sessions) {
    if (sessions.size() > 1) sessions.push_back(',');
    sessions.append(snapshot_session_object(s));
  }
  sessions.push_back(']');
  return JsonObject()
      .boolean("ok", true)
      .text("operation", "snapshot")
      .text("code", to_word(ResponseCode::Ok))
      .number("sessionCount", r.session_count)
      .number("registryVersion", r.registry_version)
      .raw("sessions", sessions)
      .boolean("cloudVisible", false)
      .str();
}

std::string terminal_handoff_line(const TerminalHandoffResponse& r) {
  JsonObject line;
  line.boolean("ok", true)
      .text("operation", "terminal_handoff")
      .text("code", to_word(ResponseCode::Ok))
      .number("sessionId", r.session_id)
      .text("backend", to_word(r.backend))
      .text("phase", to_word(r.phase))
      .number("inputByteCount", r.input_byte_count)
      .number("outputByteCount", r.output_byte_count)
      .number("frameCount", r.frame_count)
      .boolean("outputTruncated", r.output_truncated);
  if (r.exit_code) {
    line.number("exitCode", *r.exit_code);
  } else {
    line.null("exitCode");
  }
  return line.boolean("requiresApplicationLayerEncryption", true)
      .boolean("terminalPlaintextVisible", false)
      .boolean("cloudVisible", false)
      .str();
}

std::string revoke_all_line(const RevokeAllResponse& r) {
  return JsonObject()
      .boolean("ok", true)
      .text("operation", "revoke_all")
      .text("code", to_word(ResponseCode::Ok))
      .number("revokedSessionCount", r.revoked_session_count)
      .number("registryVersion", r.registry_version)
      .boolean("cloudVisible", false)
      .str();
}

std::string rejection_line(const RejectionResponse& r) {
  return JsonObject()
      .boolean("ok", false)
      .text("operation", r.operation)
      .text("code", to_word(r.code))
      .boolean("cloudVisible", false)
      .str();
}

}  // namespace

Result<LocalAgentRuntimeResponse, RuntimeFault> dispatch_service_line(LocalAgentRuntime& runtime,
                                                                      std::string_view line) {
  WhiteSpaceTokens tokens(line);
  const auto verb = tokens.next();
  if (!verb) return parse_failure("invalid");
  const ParsedLine parsed = parse_line(tokens, *verb);
  if (!parsed.request) return parse_failure(parsed.failed_operation);
  return runtime.dispatch(*parsed.request);
}

std::string service_response_json(const LocalAgentRuntimeResponse& response) {
  switch (response.index()) {
    case 0: return accepted_line(std::get<AcceptedResponse>(response));
    case 1: return readiness_line(std::get<ReadinessResponse>(response));
    case 2: return snapshot_line(std::get<SnapshotResponse>(response));
    case 3: return terminal_handoff_line(std::get<TerminalHandoffResponse>(response));
    case 4: return revoke_all_line(std::get<RevokeAllResponse>(response));
    default: return rejection_line(std::get<RejectionResponse>(response));
  }
}

Result<std::optional<std::string>, RuntimeFault> dispatch_local_service_line_with_runtime(
    LocalAgentRuntime& runtime, std::string_view line) {
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) return std::optional<std::string>();
  if (local_service_line_requests_shutdown(trimmed)) {
    return std::optional<std::string>(std::string(shutdown_line));
  }
  ASSIGN_OR_RETURN(const LocalAgentRuntimeResponse response, dispatch_service_line(runtime, trimmed));
  return std::optional<std::string>(service_response_json(response));
}

Result<std::string, RuntimeFault> dispatch_local_service_batch_with_runtime(
    LocalAgentRuntime& runtime, std::string_view text) {
  std::string output;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t newline = text.find('\n', pos);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    const std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty()) continue;
    if (local_service_line_requests_shutdown(trimmed)) {
      output.append(shutdown_line);
      output.push_back('\n');
      return output;
    }
    ASSIGN_OR_RETURN(const LocalAgentRuntimeResponse response,
                     dispatch_service_line(runtime, trimmed));
    output.append(service_response_json(response));
    output.push_back('\n');
  }
  if (output.empty()) {
    output.append(noop_line);
    output.push_back('\n');
  }
  return output;
}

Result<std::string, RuntimeFault> dispatch_local_service_batch(std::string_view text) {
  LocalAgentRuntime runtime = LocalAgentRuntime::in_memory_for_tests();
  return dispatch_local_service_batch_with_runtime(runtime, text);
}

std::string runtime_smoke_json(const RuntimeSmokeSummary& summary) {
  return JsonObject()
      .text("component", "sentrel")
      .text("endpointKind", to_word(summary.endpoint_kind))
      .boolean("registered", summary.registered)
      .boolean("attached", summary.attached)
      .boolean("revoked", summary.revoked)
      .number("sessionCount", summary.session_count)
      .number("registryVersion", summary.registry_version)
      .number("auditEvents", summary.audit_events)
      .boolean("cloudVisible", false)
      .str();
}

}  // namespace sentrel
