// Request lines, batches and response JSON; see service_loop.h. Performs no
// input or output.
#include "service_loop.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <limits>

#include "text.h"

namespace sentrel {

void OutputBuffer::grow(std::size_t count) {
  const std::size_t used = size();
  const std::size_t capacity = static_cast<std::size_t>(capacity_end_ - begin_);
  const std::size_t wanted = std::max(used + count, capacity * 2);
  auto storage = std::make_unique<char[]>(wanted);
  if (used > 0) std::memcpy(storage.get(), begin_, used);
  storage_ = std::move(storage);
  begin_ = storage_.get();
  end_ = begin_ + used;
  capacity_end_ = begin_ + wanted;
}

bool JsonObject::needs_no_escaping(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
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
  LocalAuthToken token = LocalAuthToken::placeholder();
  if (verb == "REGISTER") {
    const auto id = read_session_id(tokens.next());
    if (!id) return {std::nullopt, "register"};
    RegisterSessionRequest session;
    session.session_id = *id;
    session.runtime_state = 1;
    session.runtime_detail = 0;
    return {RegisterRequest{std::move(token), std::move(session)}, {}};
  }
  if (verb == "UPDATE_RUNNING") {
    const auto id = read_session_id(tokens.next());
    if (!id) return {std::nullopt, "update"};
    return {UpdateRequest{std::move(token), *id, absent_state_code, 0,
                          static_cast<std::uint8_t>(SessionLifecycle::Running)},
            {}};
  }
  if (verb == "ATTACH") {
    const auto id = read_session_id(tokens.next());
    if (!id) return {std::nullopt, "attach"};
    return {AttachRequest{std::move(token), *id}, {}};
  }
  if (verb == "REVOKE") {
    const auto id = read_session_id(tokens.next());
    if (!id) return {std::nullopt, "revoke"};
    return {RevokeRequest{std::move(token), *id}, {}};
  }
  if (verb == "REVOKE_ALL") return {RevokeAllRequest{std::move(token)}, {}};
  if (verb == "READINESS") {
    const auto id = read_session_id(tokens.next());
    if (!id) return {std::nullopt, "readiness"};
    return {ReadinessRequest{std::move(token), *id}, {}};
  }
  if (verb == "SNAPSHOT") return {SnapshotRequest{std::move(token)}, {}};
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
    return {TerminalHandoffRequest{std::move(token), *id, *input, *output, *frames, LifecyclePhase::Forwarding,
                                   RuntimeBackend::ProcessFixture, std::nullopt, *truncated},
            {}};
  }
  return {UnsupportedRequest{"unsupported"}, {}};
}

void control_object(OutputBuffer& out, std::string_view endpoint_ref, ControlEndpointKind kind,
                    ControlState state) {
  JsonObject(out)
      .text("endpointRef", endpoint_ref)
      .text("endpointKind", to_word(kind))
      .text("controlState", to_word(state))
      .boolean("requiresApplicationLayerEncryption", true)
      .boolean("cloudVisible", false)
      .boolean("terminalBytesVisible", false)
      .boolean("terminalPlaintextVisible", false)
      .close();
}

void accepted_line(OutputBuffer& out, const AcceptedResponse& r) {
  JsonObject(out)
      .boolean("ok", true)
      .text("operation", r.operation)
      .text("code", to_word(ResponseCode::Ok))
      .number("sessionId", r.session_id)
      .number("registryVersion", r.registry_version)
      .boolean("cloudVisible", false)
      .close();
}

void readiness_line(OutputBuffer& out, const ReadinessResponse& r) {
  JsonObject(out)
      .boolean("ok", true)
      .text("operation", "readiness")
      .text("code", to_word(ResponseCode::Ok))
      .number("sessionId", r.session_id)
      .text("readiness", to_word(r.readiness))
      .boolean("requiresApplicationLayerEncryption",
               r.readiness == SessionReadiness::LiveRemoteEncrypted)
      .nested("visibleControl",
              [&](OutputBuffer& o) {
                control_object(o, r.endpoint_ref, r.endpoint_kind, r.control_state);
              })
      .boolean("cloudVisible", false)
      .close();
}

void snapshot_session_object(OutputBuffer& out, const LocalAgentSnapshotSessionSummary& s) {
  JsonObject(out)
      .number("sessionId", s.session_id)
      .text("lifecycle", to_word(s.lifecycle))
      .text("readiness", to_word(s.readiness))
      .nested("visibleControl",
              [&](OutputBuffer& o) {
                control_object(o, s.endpoint_ref, s.endpoint_kind, s.control_state);
              })
      .boolean("requiresApplicationLayerEncryption",
               s.readiness == SessionReadiness::LiveRemoteEncrypted)
      .boolean("remoteAttached", s.remote_attached)
      .boolean("revoked", s.revoked)
      .boolean("capturesExistingProcesses", s.captures_existing_processes)
      .boolean("requiresHarnexLaunch", s.requires_harnex_launch)
      .boolean("cloudVisible", false)
      .boolean("terminalPlaintextVisible", false)
      .close();
}

void snapshot_line(OutputBuffer& out, const SnapshotResponse& r) {
  JsonObject(out)
      .boolean("ok", true)
      .text("operation", "snapshot")
      .text("code", to_word(ResponseCode::Ok))
      .number("sessionCount", r.session_count)
      .number("registryVersion", r.registry_version)
      .nested("sessions",
              [&](OutputBuffer& o) {
                o.push_back('[');
                for (std::size_t i = 0; i < r.sessions.size(); ++i) {
                  if (i > 0) o.push_back(',');
                  snapshot_session_object(o, r.sessions[i]);
                }
                o.push_back(']');
              })
      .boolean("cloudVisible", false)
      .close();
}

void terminal_handoff_line(OutputBuffer& out, const TerminalHandoffResponse& r) {
  JsonObject line(out);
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
  line.boolean("requiresApplicationLayerEncryption", true)
      .boolean("terminalPlaintextVisible", false)
      .boolean("cloudVisible", false)
      .close();
}

void revoke_all_line(OutputBuffer& out, const RevokeAllResponse& r) {
  JsonObject(out)
      .boolean("ok", true)
      .text("operation", "revoke_all")
      .text("code", to_word(ResponseCode::Ok))
      .number("revokedSessionCount", r.revoked_session_count)
      .number("registryVersion", r.registry_version)
      .boolean("cloudVisible", false)
      .close();
}

void rejection_line(OutputBuffer& out, const RejectionResponse& r) {
  JsonObject(out)
      .boolean("ok", false)
      .text("operation", r.operation)
      .text("code", to_word(r.code))
      .boolean("cloudVisible", false)
      .close();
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

void append_service_response_json(OutputBuffer& out, const LocalAgentRuntimeResponse& response) {
  switch (response.index()) {
    case 0: return accepted_line(out, std::get<AcceptedResponse>(response));
    case 1: return readiness_line(out, std::get<ReadinessResponse>(response));
    case 2: return snapshot_line(out, std::get<SnapshotResponse>(response));
    case 3: return terminal_handoff_line(out, std::get<TerminalHandoffResponse>(response));
    case 4: return revoke_all_line(out, std::get<RevokeAllResponse>(response));
    default: return rejection_line(out, std::get<RejectionResponse>(response));
  }
}

std::string service_response_json(const LocalAgentRuntimeResponse& response) {
  OutputBuffer out;
  append_service_response_json(out, response);
  return std::string(out.view());
}

Result<LineAnswer, RuntimeFault> append_local_service_line_answer(LocalAgentRuntime& runtime,
                                                                 std::string_view line,
                                                                 OutputBuffer& out) {
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) return LineAnswer::Nothing;
  if (equals_ignore_ascii_case(trimmed, "shutdown")) {
    out.append(shutdown_line);
    out.push_back('\n');
    return LineAnswer::Shutdown;
  }
  ASSIGN_OR_RETURN(const LocalAgentRuntimeResponse response, dispatch_service_line(runtime, trimmed));
  append_service_response_json(out, response);
  out.push_back('\n');
  return LineAnswer::Response;
}

Result<std::optional<std::string>, RuntimeFault> dispatch_local_service_line_with_runtime(
    LocalAgentRuntime& runtime, std::string_view line) {
  OutputBuffer out;
  ASSIGN_OR_RETURN(const LineAnswer answer, append_local_service_line_answer(runtime, line, out));
  if (answer == LineAnswer::Nothing) return std::optional<std::string>();
  const std::string_view text = out.view();
  return std::optional<std::string>(std::string(text.substr(0, text.size() - 1)));
}

Result<std::string, RuntimeFault> dispatch_local_service_batch_with_runtime(
    LocalAgentRuntime& runtime, std::string_view text) {
  OutputBuffer out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t newline = text.find('\n', pos);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    ASSIGN_OR_RETURN(const LineAnswer answer, append_local_service_line_answer(runtime, line, out));
    if (answer == LineAnswer::Shutdown) break;
  }
  if (out.empty()) {
    out.append(noop_line);
    out.push_back('\n');
  }
  return std::string(out.view());
}

Result<std::string, RuntimeFault> dispatch_local_service_batch(std::string_view text) {
  LocalAgentRuntime runtime = LocalAgentRuntime::in_memory_for_tests();
  return dispatch_local_service_batch_with_runtime(runtime, text);
}

std::string runtime_smoke_json(const RuntimeSmokeSummary& summary) {
  OutputBuffer out;
  JsonObject(out)
      .text("component", "sentrel")
      .text("endpointKind", to_word(summary.endpoint_kind))
      .boolean("registered", summary.registered)
      .boolean("attached", summary.attached)
      .boolean("revoked", summary.revoked)
      .number("sessionCount", summary.session_count)
      .number("registryVersion", summary.registry_version)
      .number("auditEvents", summary.audit_events)
      .boolean("cloudVisible", false)
      .close();
  return std::string(out.view());
}

}  // namespace sentrel
