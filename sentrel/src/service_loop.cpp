// Request lines, batches and response JSON; see service_loop.h. Performs no
// input or output.
#include "service_loop.h"

#include <algorithm>
#include <cassert>
#include <limits>

#include "text.h"

namespace sentrel {

// Grows to whichever is larger: the bytes needed now, or double the current capacity. It then
// moves the used bytes across. Example: capacity 4096, used 4000, count 200 gives max(4200, 8192)
// = 8192. The constructor's first call has capacity 0, so it allocates exactly 4096. Pointers
// handed out earlier by room_for point into the freed block afterwards, which is why
// JsonWriter::reserve commits before asking for room again.
void OutputBuffer::grow(std::size_t count) {
  const std::size_t used = size();
  const std::size_t capacity = static_cast<std::size_t>(capacity_end_ - begin_);
  const std::size_t wanted = std::max(used + count, capacity * 2);
  auto storage = std::make_unique<char[]>(wanted);
  // Before the first allocation begin_ is null and used is 0, so the copy is skipped rather than
  // made from a null pointer.
  if (used > 0) std::memcpy(storage.get(), begin_, used);
  storage_ = std::move(storage);
  begin_ = storage_.get();
  end_ = begin_ + used;
  capacity_end_ = begin_ + wanted;
}

// True when the value holds no quote, no backslash and no byte below 0x20. Bytes of 0x80 and above
// pass because the test is made on unsigned char. Debug builds check every text value with it
// before writing.
bool JsonWriter::needs_no_escaping(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

// Accepts an optional leading '+' followed by one or more decimal digits, leading zeros included.
// An absent token, a lone '+', any other byte or a value above 2^64-1 gives nothing, so "-1" fails
// at its first byte.
std::optional<std::uint64_t> read_u64(std::optional<std::string_view> token) {
  if (!token) return std::nullopt;
  std::string_view digits = *token;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // The first 19 digits cannot pass the largest value; only the digits after
  // them need the overflow check.
  constexpr std::size_t unchecked_digits = std::numeric_limits<std::uint64_t>::digits10;
  const std::size_t unchecked = std::min(digits.size(), unchecked_digits);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Subtracting '0' and casting to unsigned char turns every byte below '0' into a large value,
    // so one comparison rejects all non-digits: '/' gives 255 and ':' gives 10.
    const auto digit = static_cast<std::uint64_t>(static_cast<unsigned char>(digits[i] - '0'));
    if (digit > 9) return std::nullopt;
    // value * 10 + digit stays in range exactly when value <= (max - digit) / 10. For
    // 18446744073709551615 the twentieth digit 5 meets 1844674407370955161 against a bound of
    // 1844674407370955161 and passes. A final 6 lowers the bound to 1844674407370955160, so that
    // value is rejected.
    if (i >= unchecked && value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Only the exact lowercase words count; "True" or "1" gives nothing.
std::optional<bool> read_bool(std::optional<std::string_view> token) {
  if (!token) return std::nullopt;
  if (*token == "true") return true;
  if (*token == "false") return false;
  return std::nullopt;
}

// Trims first, so "  ShutDown " is a request while "shutdown now" is not.
bool local_service_line_requests_shutdown(std::string_view line) {
  return equals_ignore_ascii_case(trim_white_space(line), "shutdown");
}

namespace {

// A bound on the bytes of every line and snapshot session object of a fixed
// shape: their fixed text, the longest words and twenty digits per number
// stay well under half of it. A rejection adds its operation word to it.
constexpr std::size_t max_fixed_shape_bytes = 1024;

// Zero is not a session id: "0" or "00" is rejected just like a token read_u64 refuses.
std::optional<std::uint64_t> read_session_id(std::optional<std::string_view> token) {
  const auto id = read_u64(token);
  if (!id || *id == 0) return std::nullopt;
  return id;
}

// The rejection is built here and never passes through the runtime. Every parse failure carries
// the UnsupportedOperation code and the operation word chosen by the caller.
LocalAgentRuntimeResponse parse_failure(std::string_view operation) {
  return RejectionResponse{std::string(operation), ResponseCode::UnsupportedOperation};
}

// Whether the verb is the given word, compared exactly. The length is
// checked first, so the bytes are compared as a constant-size block.
template <std::size_t N>
bool verb_is(std::string_view verb, const char (&word)[N]) {
  // N counts the literal's NUL, hence N - 1. The match is case-sensitive, so "register" fails
  // every test and reaches the unsupported branch at the end of dispatch_verb.
  return verb.size() == N - 1 && std::memcmp(verb.data(), word, N - 1) == 0;
}

// Builds a request of the given kind, carrying the placeholder token as
// every request line does; `fill` sets its other members. Then dispatches
// it as that kind, not wrapped in the request variant.
template <typename Request, typename Fill>
Result<LocalAgentRuntimeResponse, RuntimeFault> dispatch_line_request(LocalAgentRuntime& runtime,
                                                                      Fill fill) {
  Request request;
  request.token = LocalAuthToken::placeholder();
  fill(request);
  return runtime.dispatch(request);
}

// The response to a line whose first token, the verb, was taken from
// `tokens`: the further tokens its verb needs are read; a parse failure is
// answered here, anything else by the runtime.
Result<LocalAgentRuntimeResponse, RuntimeFault> dispatch_verb(LocalAgentRuntime& runtime,
                                                              std::string_view verb,
                                                              WhiteSpaceTokens& tokens) {
  // Each verb reads only the tokens it needs. Apart from HANDOFF, tokens after those are not
  // looked at, so "REVOKE 5 x" acts on session 5, and REVOKE_ALL and SNAPSHOT take any trailing
  // text.
  if (verb_is(verb, "REGISTER")) {
    const auto id = read_session_id(tokens.next());
    if (!id) return parse_failure("register");
    return dispatch_line_request<RegisterRequest>(runtime, [&](RegisterRequest& r) {
      r.session.session_id = *id;
      r.session.runtime_state = 1;
      r.session.runtime_detail = 0;
    });
  }
  if (verb_is(verb, "READINESS")) {
    const auto id = read_session_id(tokens.next());
    if (!id) return parse_failure("readiness");
    return dispatch_line_request<ReadinessRequest>(
        runtime, [&](ReadinessRequest& r) { r.session_id = *id; });
  }
  if (verb_is(verb, "UPDATE_RUNNING")) {
    const auto id = read_session_id(tokens.next());
    if (!id) return parse_failure("update");
    return dispatch_line_request<UpdateRequest>(runtime, [&](UpdateRequest& r) {
      r.session_id = *id;
      r.runtime_state = absent_state_code;
      r.runtime_detail = 0;
      r.lifecycle = static_cast<std::uint8_t>(SessionLifecycle::Running);
    });
  }
  if (verb_is(verb, "ATTACH")) {
    const auto id = read_session_id(tokens.next());
    if (!id) return parse_failure("attach");
    return dispatch_line_request<AttachRequest>(runtime,
                                                [&](AttachRequest& r) { r.session_id = *id; });
  }
  if (verb_is(verb, "REVOKE")) {
    const auto id = read_session_id(tokens.next());
    if (!id) return parse_failure("revoke");
    return dispatch_line_request<RevokeRequest>(runtime,
                                                [&](RevokeRequest& r) { r.session_id = *id; });
  }
  if (verb_is(verb, "REVOKE_ALL")) {
    return dispatch_line_request<RevokeAllRequest>(runtime, [](RevokeAllRequest&) {});
  }
  if (verb_is(verb, "SNAPSHOT")) {
    return dispatch_line_request<SnapshotRequest>(runtime, [](SnapshotRequest&) {});
  }
  if (verb_is(verb, "HANDOFF")) {
    // Parse failures of this verb name the operation "terminal_handoff", the word its accepted
    // response line carries, not the verb.
    constexpr std::string_view op = "terminal_handoff";
    const auto id = read_session_id(tokens.next());
    if (!id) return parse_failure(op);
    // Unlike the session id, the three counts may be zero.
    const auto input = read_u64(tokens.next());
    if (!input) return parse_failure(op);
    const auto output = read_u64(tokens.next());
    if (!output) return parse_failure(op);
    const auto frames = read_u64(tokens.next());
    if (!frames) return parse_failure(op);
    const auto truncated = read_bool(tokens.next());
    // The extra next() requires the flag to be the last token. Example: "HANDOFF 7 10 20 3 false"
    // is dispatched, while "HANDOFF 7 10 20 3 no" and "HANDOFF 7 10 20 3 true x" both fail as
    // terminal_handoff.
    if (!truncated || tokens.next()) return parse_failure(op);
    return dispatch_line_request<TerminalHandoffRequest>(runtime, [&](TerminalHandoffRequest& r) {
      r.session_id = *id;
      r.input_byte_count = *input;
      r.output_byte_count = *output;
      r.frame_count = *frames;
      r.phase = LifecyclePhase::Forwarding;
      r.backend = RuntimeBackend::ProcessFixture;
      r.exit_code = std::nullopt;
      r.output_truncated = *truncated;
    });
  }
  // Unknown verbs, lowercase spellings and "shutdown" as seen by dispatch_service_line all go to
  // the runtime, which builds their response; the parse failures above never do.
  return runtime.dispatch(UnsupportedRequest{"unsupported"});
}

// The control object of a readiness answer and of every snapshot session.
void control_object(JsonWriter& json, const EndpointRef& endpoint_ref, ControlEndpointKind kind,
                    ControlState state) {
  // Writes into the caller's writer without reserving, so the caller's bound must already cover
  // it; the endpoint reference is always 13 bytes.
  json.fixed(R"({"endpointRef":)")
      .text(endpoint_ref.text())
      .fixed(R"(,"endpointKind":)")
      .text(to_word(kind))
      .fixed(R"(,"controlState":)")
      .text(to_word(state))
      .fixed(R"(,"requiresApplicationLayerEncryption":true,"cloudVisible":false,)"
             R"("terminalBytesVisible":false,"terminalPlaintextVisible":false})");
}

// The unnamed writer is destroyed at the end of this statement, which commits its bytes to `out`.
void accepted_line(OutputBuffer& out, const AcceptedResponse& r) {
  JsonWriter(out, max_fixed_shape_bytes)
      .fixed(R"({"ok":true,"operation":)")
      .text(r.operation)
      .fixed(R"(,"code":"ok","sessionId":)")
      .number(r.session_id)
      .fixed(R"(,"registryVersion":)")
      .number(r.registry_version)
      .fixed(R"(,"cloudVisible":false})");
}

// The top-level encryption flag follows readiness and is true only for live_remote_encrypted,
// whereas the nested control object always writes true for its own flag.
void readiness_line(OutputBuffer& out, const ReadinessResponse& r) {
  JsonWriter json(out, max_fixed_shape_bytes);
  json.fixed(R"({"ok":true,"operation":"readiness","code":"ok","sessionId":)")
      .number(r.session_id)
      .fixed(R"(,"readiness":)")
      .text(to_word(r.readiness))
      .fixed(R"(,"requiresApplicationLayerEncryption":)")
      .boolean(r.readiness == SessionReadiness::LiveRemoteEncrypted)
      .fixed(R"(,"visibleControl":)");
  control_object(json, r.endpoint_ref, r.endpoint_kind, r.control_state);
  json.fixed(R"(,"cloudVisible":false})");
}

void snapshot_session_object(JsonWriter& json, const LocalAgentSnapshotSessionSummary& s) {
  json.fixed(R"({"sessionId":)")
      .number(s.session_id)
      .fixed(R"(,"lifecycle":)")
      .text(to_word(s.lifecycle))
      .fixed(R"(,"readiness":)")
      .text(to_word(s.readiness))
      .fixed(R"(,"visibleControl":)");
  control_object(json, s.endpoint_ref, s.endpoint_kind, s.control_state);
  json.fixed(R"(,"requiresApplicationLayerEncryption":)")
      .boolean(s.readiness == SessionReadiness::LiveRemoteEncrypted)
      .fixed(R"(,"remoteAttached":)")
      .boolean(s.remote_attached)
      .fixed(R"(,"revoked":)")
      .boolean(s.revoked)
      .fixed(R"(,"capturesExistingProcesses":)")
      .boolean(s.captures_existing_processes)
      .fixed(R"(,"requiresHarnexLaunch":)")
      .boolean(s.requires_harnex_launch)
      .fixed(R"(,"cloudVisible":false,"terminalPlaintextVisible":false})");
}

// The opening reservation covers only the prefix up to "[", so each session object takes its own
// reservation. The line's length grows with the session count, and no single fixed bound covers
// it. Each reserve first commits what was written, so growing the buffer keeps those bytes.
void snapshot_line(OutputBuffer& out, const SnapshotResponse& r) {
  JsonWriter json(out, max_fixed_shape_bytes);
  json.fixed(R"({"ok":true,"operation":"snapshot","code":"ok","sessionCount":)")
      .number(r.session_count)
      .fixed(R"(,"registryVersion":)")
      .number(r.registry_version)
      .fixed(R"(,"sessions":[)");
  for (std::size_t i = 0; i < r.sessions.size(); ++i) {
    json.reserve(max_fixed_shape_bytes);
    // A comma goes before every object but the first.
    if (i > 0) json.fixed(",");
    snapshot_session_object(json, r.sessions[i]);
  }
  // The closing text gets its own reservation because the last session object may have used up the
  // previous one.
  json.reserve(max_fixed_shape_bytes).fixed(R"(],"cloudVisible":false})");
}

void terminal_handoff_line(OutputBuffer& out, const TerminalHandoffResponse& r) {
  JsonWriter json(out, max_fixed_shape_bytes);
  json.fixed(R"({"ok":true,"operation":"terminal_handoff","code":"ok","sessionId":)")
      .number(r.session_id)
      .fixed(R"(,"backend":)")
      .text(to_word(r.backend))
      .fixed(R"(,"phase":)")
      .text(to_word(r.phase))
      .fixed(R"(,"inputByteCount":)")
      .number(r.input_byte_count)
      .fixed(R"(,"outputByteCount":)")
      .number(r.output_byte_count)
      .fixed(R"(,"frameCount":)")
      .number(r.frame_count)
      .fixed(R"(,"outputTruncated":)")
      .boolean(r.output_truncated)
      .fixed(R"(,"exitCode":)");
  // An absent exit code is written as JSON null.
  if (r.exit_code) {
    json.number(*r.exit_code);
  } else {
    json.fixed("null");
  }
  json.fixed(R"(,"requiresApplicationLayerEncryption":true,"terminalPlaintextVisible":false,)"
             R"("cloudVisible":false})");
}

void revoke_all_line(OutputBuffer& out, const RevokeAllResponse& r) {
  JsonWriter(out, max_fixed_shape_bytes)
      .fixed(R"({"ok":true,"operation":"revoke_all","code":"ok","revokedSessionCount":)")
      .number(r.revoked_session_count)
      .fixed(R"(,"registryVersion":)")
      .number(r.registry_version)
      .fixed(R"(,"cloudVisible":false})");
}

void rejection_line(OutputBuffer& out, const RejectionResponse& r) {
  JsonWriter(out, max_fixed_shape_bytes + r.operation.size())
      .fixed(R"({"ok":false,"operation":)")
      .text(r.operation)
      .fixed(R"(,"code":)")
      .text(to_word(r.code))
      .fixed(R"(,"cloudVisible":false})");
}

}  // namespace

// Unlike append_local_service_line_answer, a line with no token is answered with an "invalid"
// rejection. "shutdown" gets no special treatment here: it reaches the runtime as an unsupported
// verb.
Result<LocalAgentRuntimeResponse, RuntimeFault> dispatch_service_line(LocalAgentRuntime& runtime,
                                                                      std::string_view line) {
  WhiteSpaceTokens tokens(line);
  const auto verb = tokens.next();
  if (!verb) return parse_failure("invalid");
  return dispatch_verb(runtime, *verb, tokens);
}

void append_service_response_json(OutputBuffer& out, const LocalAgentRuntimeResponse& response) {
  // The case numbers follow the order of the response variant's alternatives, and index 5 or any
  // later one is read as RejectionResponse. Reordering or adding alternatives changes which
  // renderer runs, and std::get throws bad_variant_access if the alternative at that index is not
  // the one named.
  switch (response.index()) {
    case 0: return accepted_line(out, std::get<AcceptedResponse>(response));
    case 1: return readiness_line(out, std::get<ReadinessResponse>(response));
    case 2: return snapshot_line(out, std::get<SnapshotResponse>(response));
    case 3: return terminal_handoff_line(out, std::get<TerminalHandoffResponse>(response));
    case 4: return revoke_all_line(out, std::get<RevokeAllResponse>(response));
    default: return rejection_line(out, std::get<RejectionResponse>(response));
  }
}

// Uses a fresh buffer per call; the result has no trailing newline.
std::string service_response_json(const LocalAgentRuntimeResponse& response) {
  OutputBuffer out;
  append_service_response_json(out, response);
  return std::string(out.view());
}

Result<LineAnswer, RuntimeFault> append_local_service_line_answer(LocalAgentRuntime& runtime,
                                                                 std::string_view line,
                                                                 OutputBuffer& out) {
  // One pass over the line: its trimmed text is blank exactly when it has
  // no token, and is the shutdown word exactly when that word is its only
  // token.
  WhiteSpaceTokens tokens(line);
  const auto verb = tokens.next();
  // A blank line returns before anything touches `out` or the runtime.
  if (!verb) return LineAnswer::Nothing;
  // The first letter screens out the other eight-letter verbs cheaply.
  if (verb->size() == 8 && ((*verb)[0] == 's' || (*verb)[0] == 'S') &&
      equals_ignore_ascii_case(*verb, "shutdown") && !WhiteSpaceTokens(tokens).next()) {
    // Reached for "shutdown" in any letter case with no further token. Testing a copy of `tokens`
    // peeks at the next token without consuming it. "shutdown now" falls through and is dispatched
    // as an unsupported verb.
    out.append(shutdown_line);
    out.push_back('\n');
    return LineAnswer::Shutdown;
  }
  const auto response = dispatch_verb(runtime, *verb, tokens);
  if (!response) return fail(response.error());
  append_service_response_json(out, *response);
  // Every non-blank answer ends in exactly one newline; dispatch_local_service_line_with_runtime
  // relies on this when it drops the last byte.
  out.push_back('\n');
  return LineAnswer::Response;
}

Result<std::optional<std::string>, RuntimeFault> dispatch_local_service_line_with_runtime(
    LocalAgentRuntime& runtime, std::string_view line) {
  OutputBuffer out;
  ASSIGN_OR_RETURN(const LineAnswer answer, append_local_service_line_answer(runtime, line, out));
  // Blank lines give an empty optional rather than an empty string.
  if (answer == LineAnswer::Nothing) return std::optional<std::string>();
  const std::string_view text = out.view();
  // Drops the newline that every Response and Shutdown answer ends with: "{...}\n" becomes
  // "{...}".
  return std::optional<std::string>(std::string(text.substr(0, text.size() - 1)));
}

Result<std::string, RuntimeFault> dispatch_local_service_batch_with_runtime(
    LocalAgentRuntime& runtime, std::string_view text) {
  OutputBuffer out;
  std::size_t pos = 0;
  // A final newline does not produce an empty last line: for "A\n" pos becomes 2, the size, and
  // the loop ends. Empty text runs no iteration.
  while (pos < text.size()) {
    const std::size_t newline = text.find('\n', pos);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    std::string_view line = text.substr(pos, end - pos);
    // Without a newline pos becomes size + 1, which also ends the loop.
    pos = end + 1;
    // One carriage return is stripped, and only from a line ended by a newline, so "A\r\nB" yields
    // "A" and "B". A '\r' on an unterminated final line is left to the tokenizer.
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // A runtime fault ends the whole batch, and the lines already rendered are discarded with
    // `out`.
    ASSIGN_OR_RETURN(const LineAnswer answer, append_local_service_line_answer(runtime, line, out));
    // Lines after a shutdown are never dispatched.
    if (answer == LineAnswer::Shutdown) break;
  }
  // `out` stays empty only when every line was blank or the text was empty, since every other
  // answer appends at least a newline.
  if (out.empty()) {
    out.append(noop_line);
    out.push_back('\n');
  }
  return std::string(out.view());
}

Result<std::string, RuntimeFault> dispatch_local_service_batch(std::string_view text) {
  // Each call builds its own runtime, so nothing registered in one batch is seen by the next.
  LocalAgentRuntime runtime = LocalAgentRuntime::in_memory_for_tests();
  return dispatch_local_service_batch_with_runtime(runtime, text);
}

std::string runtime_smoke_json(const RuntimeSmokeSummary& summary) {
  OutputBuffer out;
  // The writer is a temporary, so its destructor commits the bytes before the view is taken below.
  // A named writer living to the end of the function would leave `out` empty when it is read.
  JsonWriter(out, max_fixed_shape_bytes)
      .fixed(R"({"component":"sentrel","endpointKind":)")
      .text(to_word(summary.endpoint_kind))
      .fixed(R"(,"registered":)")
      .boolean(summary.registered)
      .fixed(R"(,"attached":)")
      .boolean(summary.attached)
      .fixed(R"(,"revoked":)")
      .boolean(summary.revoked)
      .fixed(R"(,"sessionCount":)")
      .number(summary.session_count)
      .fixed(R"(,"registryVersion":)")
      .number(summary.registry_version)
      .fixed(R"(,"auditEvents":)")
      .number(summary.audit_events)
      .fixed(R"(,"cloudVisible":false})");
  return std::string(out.view());
}

}  // namespace sentrel
