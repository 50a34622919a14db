// The agent runtime and the endpoint rules; see runtime.h. Prints nothing.
#include "runtime.h"

#include <type_traits>

#include "posix_ipc.h"
#include "text.h"
#include "windows_ipc.h"

namespace sentrel {

// The switch names every enumerator. The return after it is reached only by a value outside the
// enum, such as one cast from a stray byte, and gives the test word.
std::string_view to_word(LocalAgentEndpointKind kind) {
  switch (kind) {
    case LocalAgentEndpointKind::InMemoryTest: return "in-memory-test";
    case LocalAgentEndpointKind::NamedPipe: return "named-pipe";
    case LocalAgentEndpointKind::UnixSocket: return "unix-socket";
  }
  return "in-memory-test";
}

// The in-memory test kind answers as the Fixture control endpoint. A value outside the enum falls
// back to Fixture as well.
ControlEndpointKind control_endpoint_kind(LocalAgentEndpointKind kind) {
  switch (kind) {
    case LocalAgentEndpointKind::InMemoryTest: return ControlEndpointKind::Fixture;
    case LocalAgentEndpointKind::NamedPipe: return ControlEndpointKind::NamedPipe;
    case LocalAgentEndpointKind::UnixSocket: return ControlEndpointKind::UnixSocket;
  }
  return ControlEndpointKind::Fixture;
}

// These response words use underscores, unlike the hyphenated words of the other to_word
// overloads. An out-of-range code reads as unsupported_operation.
std::string_view to_word(ResponseCode code) {
  switch (code) {
    case ResponseCode::Ok: return "ok";
    case ResponseCode::Unauthorized: return "unauthorized";
    case ResponseCode::UnknownSession: return "unknown_session";
    case ResponseCode::Revoked: return "revoked";
    case ResponseCode::UnsupportedOperation: return "unsupported_operation";
  }
  return "unsupported_operation";
}

// A value outside the enum reads as process-fixture.
std::string_view to_word(RuntimeBackend backend) {
  switch (backend) {
    case RuntimeBackend::ProcessFixture: return "process-fixture";
    case RuntimeBackend::PosixPty: return "posix-pty";
    case RuntimeBackend::PosixPtyPending: return "posix-pty-pending";
    case RuntimeBackend::WindowsConpty: return "windows-conpty";
    case RuntimeBackend::WindowsConptyPending: return "windows-conpty-pending";
  }
  return "process-fixture";
}

// A value outside the enum reads as prepared.
std::string_view to_word(LifecyclePhase phase) {
  switch (phase) {
    case LifecyclePhase::Prepared: return "prepared";
    case LifecyclePhase::EnvironmentPlanned: return "environment-planned";
    case LifecyclePhase::PtyReady: return "pty-ready";
    case LifecyclePhase::ChildRunning: return "child-running";
    case LifecyclePhase::Forwarding: return "forwarding";
    case LifecyclePhase::Exited: return "exited";
  }
  return "prepared";
}

namespace runtime {
// The same HTTP and WebSocket check serves every endpoint kind, Unix socket paths included.
bool looks_like_remote_endpoint(std::string_view text) {
  return windows_ipc::looks_like_http_or_websocket(text);
}
}  // namespace runtime

Result<LocalAgentEndpoint, EndpointRefusal> LocalAgentEndpoint::local(LocalAgentEndpointKind kind,
                                                                       std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return fail(EndpointRefusal::Invalid);
  if (runtime::looks_like_remote_endpoint(trimmed)) return fail(EndpointRefusal::Remote);
  switch (kind) {
    case LocalAgentEndpointKind::InMemoryTest:
      break;
    case LocalAgentEndpointKind::UnixSocket:
      // The socket path verdicts fold into three refusals. Relative paths and paths with dot
      // components both become NotAbsolute, and blank, badly named or overlong paths become
      // Invalid.
      switch (posix_ipc::validate_local_posix_socket_path(trimmed)) {
        case posix_ipc::SocketPathVerdict::Valid: break;
        case posix_ipc::SocketPathVerdict::RemoteLooking: return fail(EndpointRefusal::Remote);
        case posix_ipc::SocketPathVerdict::NotAbsolute:
        case posix_ipc::SocketPathVerdict::DotComponent:
          return fail(EndpointRefusal::NotAbsolute);
        case posix_ipc::SocketPathVerdict::Blank:
        case posix_ipc::SocketPathVerdict::BadFileName:
        case posix_ipc::SocketPathVerdict::TooLong:
          return fail(EndpointRefusal::Invalid);
      }
      break;
    case LocalAgentEndpointKind::NamedPipe: {
      // The parsed pipe is used only for its verdict. The endpoint keeps the trimmed text, not any
      // form the pipe parser makes of it.
      const auto pipe = WindowsNamedPipeEndpoint::local(trimmed);
      if (!pipe) {
        switch (pipe.error()) {
          case NamedPipeRefusal::HttpOrWebsocket: return fail(EndpointRefusal::Remote);
          case NamedPipeRefusal::NoLocalPipePrefix: return fail(EndpointRefusal::NotLocalPipe);
          case NamedPipeRefusal::Blank:
          case NamedPipeRefusal::EmptyPipeName:
            return fail(EndpointRefusal::Invalid);
        }
      }
      break;
    }
  }
  return LocalAgentEndpoint{std::string(trimmed), kind};
}

// The summary is derived from the record and the caller's kind. Encryption follows from the
// LiveRemoteEncrypted readiness, and both attachment flags come from the single attachment state.
// The flags about existing processes and launching are fixed for every session.
LocalAgentSnapshotSessionSummary LocalAgentSnapshotSessionSummary::from_record(
    const SessionRecord& record, ControlEndpointKind kind) {
  LocalAgentSnapshotSessionSummary s;
  s.readiness = readiness_of(record);
  s.endpoint_ref = endpoint_reference(record.session_id);
  s.endpoint_kind = kind;
  s.control_state = control_state_of(record);
  s.session_id = record.session_id;
  s.requires_application_layer_encryption = s.readiness == SessionReadiness::LiveRemoteEncrypted;
  s.remote_attached = record.attachment == AttachmentState::Attached;
  s.revoked = record.attachment == AttachmentState::Revoked;
  s.captures_existing_processes = false;
  s.requires_harnex_launch = true;
  s.lifecycle = record.lifecycle;
  return s;
}

// Every variant but RejectionResponse counts as Ok, including snapshot and handoff answers.
ResponseCode response_code(const LocalAgentRuntimeResponse& response) {
  if (const auto* rejection = std::get_if<RejectionResponse>(&response)) return rejection->code;
  return ResponseCode::Ok;
}

namespace {

// Each response's operation view points at one of these constants, so it stays valid as long as
// the program runs.
constexpr std::string_view op_register = "register";
constexpr std::string_view op_update = "update";
constexpr std::string_view op_attach = "attach";
constexpr std::string_view op_detach = "detach";
constexpr std::string_view op_revoke = "revoke";
constexpr std::string_view op_revoke_all = "revoke_all";
constexpr std::string_view op_readiness = "readiness";
constexpr std::string_view op_snapshot = "snapshot";
constexpr std::string_view op_terminal_handoff = "terminal_handoff";

// The operation word of each request variant but the last (unsupported).
constexpr std::string_view fixed_operation_words[] = {
    op_register, op_update,    op_attach,   op_detach,          op_revoke,
    op_revoke_all, op_readiness, op_snapshot, op_terminal_handoff,
};
// Adding a request variant without a word, or a word without a variant, fails to compile. The
// order of the words against the variants is not checked here.
static_assert(std::size(fixed_operation_words) + 1 == std::variant_size_v<LocalAgentRuntimeRequest>);

}  // namespace

LocalAgentRuntime LocalAgentRuntime::in_memory_for_tests() {
  return LocalAgentRuntime(LocalIpcSessionService(LocalAuthToken::placeholder()), std::nullopt,
                           LocalAgentEndpointKind::InMemoryTest);
}

LocalAgentRuntime LocalAgentRuntime::for_endpoint(LocalAgentEndpoint endpoint) {
  const LocalAgentEndpointKind kind = endpoint.kind;
  return LocalAgentRuntime(LocalIpcSessionService(LocalAuthToken::placeholder()),
                           std::move(endpoint), kind);
}

// The constructor body runs after every member is built, so operation_words_ starts empty.
// Interning the nine words in order gives word i the index i, which is what request_index returns
// for the i-th variant. For example, "attach" gets 2, and AttachRequest is alternative 2.
LocalAgentRuntime::LocalAgentRuntime(LocalIpcSessionService service,
                                     std::optional<LocalAgentEndpoint> endpoint,
                                     LocalAgentEndpointKind kind)
    : service_(std::move(service)), endpoint_(std::move(endpoint)), endpoint_kind_(kind) {
  // The fixed operation words take the first indexes, in the order of the
  // request variants, so that an event's index needs no search for them.
  for (const std::string_view word : fixed_operation_words) (void)word_index(word);
}

// Looks in three steps. It scans the first 16 words, then tries the map, which holds every word,
// and with std::less<> the map looks up a string_view without building a string. Failing both, it
// appends the word. A new word's index is the list size before the append. For example, after the
// constructor's nine words, the first "unsupported" gets 9, and later calls find it by the scan.
std::uint32_t LocalAgentRuntime::word_index(std::string_view word) {
  // The fixed words come first and are few: a scan finds them fastest.
  constexpr std::size_t scanned_words = 16;
  for (std::size_t i = 0; i < operation_words_.size() && i < scanned_words; ++i) {
    if (operation_words_[i] == word) return static_cast<std::uint32_t>(i);
  }
  if (const auto it = operation_word_index_.find(word); it != operation_word_index_.end()) {
    return it->second;
  }
  const auto index = static_cast<std::uint32_t>(operation_words_.size());
  operation_words_.emplace_back(word);
  operation_word_index_.emplace(std::string(word), index);
  return index;
}

// total_count_ counts every push. Until the ring is full, events are appended and oldest_ stays 0.
// After that, each event overwrites the oldest slot and moves oldest_ on. For example, the 4097th
// event replaces ring_[0] and sets oldest_ to 1, so operator[](0) then reads ring_[1].
void AuditLog::push(const RuntimeAuditEvent& event) {
  ++total_count_;
  if (ring_.size() < kept_event_limit) {
    ring_.push_back(event);
    return;
  }
  ring_[oldest_] = event;
  oldest_ = (oldest_ + 1) % kept_event_limit;
}

// Uses at(), so an index that did not come from this runtime's word list throws std::out_of_range
// instead of reading past the list.
std::string_view LocalAgentRuntime::operation_word(const RuntimeAuditEvent& event) const {
  return operation_words_.at(event.operation_index);
}

namespace {

// The request variant's index of a request kind: the first audit indexes
// are these, in this order (see the constructor).
template <typename Request, std::size_t I = 0>
constexpr std::uint32_t request_index() {
  // Walks the alternatives at compile time until the type matches. A type that is not in the
  // variant runs off the end and fails to compile. RevokeAllRequest yields 5, the index of
  // "revoke_all".
  if constexpr (std::is_same_v<std::variant_alternative_t<I, LocalAgentRuntimeRequest>, Request>) {
    return I;
  } else {
    return request_index<Request, I + 1>();
  }
}

// The callers that can see VersionOverflow, change_response and the revoke_all loop, test for it
// before they map a code.
ResponseCode code_of(LocalIpcError error) {
  switch (error) {
    case LocalIpcError::Unauthorized: return ResponseCode::Unauthorized;
    case LocalIpcError::UnknownSession: return ResponseCode::UnknownSession;
    case LocalIpcError::Revoked: return ResponseCode::Revoked;
    case LocalIpcError::VersionOverflow: break;
  }
  return ResponseCode::UnsupportedOperation;  // not reached: overflow is a fault
}

// The word is copied into an owned string, because an unsupported request's word belongs to the
// caller.
RejectionResponse rejection(std::string_view operation, ResponseCode code) {
  return RejectionResponse{std::string(operation), code};
}

// The accepted response of a session change, or its rejection; overflow is a fault.
Result<LocalAgentRuntimeResponse, RuntimeFault> change_response(
    std::string_view operation, const Result<SessionChange, LocalIpcError>& change) {
  // Overflow is tested before code_of. This keeps a counter at its limit a call failure rather
  // than a rejection sent to the client.
  if (change) return AcceptedResponse{operation, change->session_id, change->version};
  if (change.error() == LocalIpcError::VersionOverflow) return fail(RuntimeFault::VersionOverflow);
  return rejection(operation, code_of(change.error()));
}

// The session an audit event names: the one the request names, except for
// requests about no session and a handoff for id 0 (refused before any lookup).
std::optional<std::uint64_t> audit_session_id(const RegisterRequest& r) {
  // The session named by the request is recorded even when registration is refused.
  return r.session.session_id;
}
std::optional<std::uint64_t> audit_session_id(const UpdateRequest& r) { return r.session_id; }
std::optional<std::uint64_t> audit_session_id(const AttachRequest& r) { return r.session_id; }
std::optional<std::uint64_t> audit_session_id(const DetachRequest& r) { return r.session_id; }
std::optional<std::uint64_t> audit_session_id(const RevokeRequest& r) { return r.session_id; }
std::optional<std::uint64_t> audit_session_id(const ReadinessRequest& r) { return r.session_id; }
std::optional<std::uint64_t> audit_session_id(const TerminalHandoffRequest& r) {
  // Matches run's early refusal of id 0, so that refused handoff records no session.
  if (r.session_id == 0) return std::nullopt;
  return r.session_id;
}
std::optional<std::uint64_t> audit_session_id(const RevokeAllRequest&) { return std::nullopt; }
std::optional<std::uint64_t> audit_session_id(const SnapshotRequest&) { return std::nullopt; }
std::optional<std::uint64_t> audit_session_id(const UnsupportedRequest&) { return std::nullopt; }

// Readiness, handoff and rejection responses carry no version. run_and_audit then records the
// registry's current version instead.
std::optional<std::uint64_t> response_version(const LocalAgentRuntimeResponse& response) {
  if (const auto* a = std::get_if<AcceptedResponse>(&response)) return a->registry_version;
  if (const auto* s = std::get_if<SnapshotResponse>(&response)) return s->registry_version;
  if (const auto* r = std::get_if<RevokeAllResponse>(&response)) return r->registry_version;
  return std::nullopt;
}

}  // namespace

Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::run(const RegisterRequest& r) {
  return change_response(op_register, service_.register_session(r.token, r.session));
}

Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::run(const UpdateRequest& r) {
  // The token is checked here, because the registry update below takes none. The outer result
  // fails only on overflow, and an empty inner value means the session is unknown. The double
  // dereference reaches the new version.
  if (!service_.authorised(r.token)) return rejection(op_update, ResponseCode::Unauthorized);
  const auto updated =
      service_.registry().update(r.session_id, r.runtime_state, r.runtime_detail, r.lifecycle);
  if (!updated) return fail(RuntimeFault::VersionOverflow);
  if (!*updated) return rejection(op_update, ResponseCode::UnknownSession);
  return AcceptedResponse{op_update, r.session_id, **updated};
}

Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::run(const AttachRequest& r) {
  return change_response(op_attach, service_.attach(r.token, r.session_id));
}

Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::run(const DetachRequest& r) {
  return change_response(op_detach, service_.detach(r.token, r.session_id));
}

Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::run(const RevokeRequest& r) {
  return change_response(op_revoke, service_.revoke(r.token, r.session_id));
}

// The snapshot's version is the starting figure, so revoking nothing reports the version that was
// read. Each successful revoke replaces it with the newer version. Sessions that are already gone
// or already revoked are skipped without counting. For example, with three sessions of which one
// is already revoked, the count is 2 and the version is the second revoke's.
Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::run(const RevokeAllRequest& r) {
  const auto snap = service_.snapshot(r.token);
  if (!snap) return rejection(op_revoke_all, code_of(snap.error()));
  RevokeAllResponse result{0, snap->version};
  for (const SessionRecord& record : snap->sessions) {
    const auto revoked = service_.revoke(r.token, record.session_id);
    if (revoked) {
      ++result.revoked_session_count;
      result.registry_version = revoked->version;
      continue;
    }
    switch (revoked.error()) {
      case LocalIpcError::UnknownSession:
      case LocalIpcError::Revoked:
        continue;
      // A refusal partway through returns a rejection, and the revocations already made stay in
      // the registry.
      case LocalIpcError::Unauthorized:
        return rejection(op_revoke_all, ResponseCode::Unauthorized);
      case LocalIpcError::VersionOverflow:
        return fail(RuntimeFault::VersionOverflow);
    }
  }
  return result;
}

// The endpoint kind comes from the runtime, not from the session. Encryption is required only for
// LiveRemoteEncrypted.
Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::run(const ReadinessRequest& r) {
  const auto view = service_.readiness(r.token, r.session_id);
  if (!view) return rejection(op_readiness, code_of(view.error()));
  return ReadinessResponse{view->readiness, view->endpoint_ref,
                           control_endpoint_kind(endpoint_kind_), view->control_state,
                           r.session_id,
                           view->readiness == SessionReadiness::LiveRemoteEncrypted};
}

// session_count always equals the number of summaries, and every summary gets the runtime's single
// control kind.
Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::run(const SnapshotRequest& r) {
  const auto snap = service_.snapshot(r.token);
  if (!snap) return rejection(op_snapshot, code_of(snap.error()));
  SnapshotResponse result;
  result.sessions.reserve(snap->sessions.size());
  const ControlEndpointKind kind = control_endpoint_kind(endpoint_kind_);
  for (const SessionRecord& record : snap->sessions) {
    result.sessions.push_back(LocalAgentSnapshotSessionSummary::from_record(record, kind));
  }
  result.registry_version = snap->version;
  result.session_count = snap->sessions.size();
  return result;
}

Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::run(
    const TerminalHandoffRequest& r) {
  // Id 0 is refused before any lookup, which matches its audit event having no session.
  if (r.session_id == 0) return rejection(op_terminal_handoff, ResponseCode::UnknownSession);
  const auto view = service_.readiness(r.token, r.session_id);
  if (!view) return rejection(op_terminal_handoff, code_of(view.error()));
  // A session the lookup still finds, but which reads as revoked, is refused. Every other
  // readiness state gets its figures echoed back.
  if (view->readiness == SessionReadiness::Revoked) {
    return rejection(op_terminal_handoff, ResponseCode::Revoked);
  }
  // The handoff figures are the request's own, returned as they came. Nothing here stores or
  // checks them.
  return TerminalHandoffResponse{r.session_id, r.input_byte_count, r.output_byte_count,
                                 r.frame_count, r.phase, r.backend, r.exit_code,
                                 r.output_truncated};
}

Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::run(
    const UnsupportedRequest& r) {
  // The rejection names the caller's word, not a fixed one.
  return rejection(r.operation, ResponseCode::UnsupportedOperation);
}

// Builds the response first and only then the audit event. The event's index is constant for the
// fixed kinds and interned for unsupported words. Its version comes from the response or from the
// registry, and its outcome is Ok unless the response is a rejection.
template <typename Request>
Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::run_and_audit(
    const Request& request) {
  // One named result, returned as it is: the response is built once, in place.
  Result<LocalAgentRuntimeResponse, RuntimeFault> result = run(request);
  // A fault returns here, before any audit event is pushed.
  if (!result) return result;
  const std::optional<std::uint64_t> session_id = audit_session_id(request);
  RuntimeAuditEvent event;
  event.has_session_id = session_id.has_value();
  event.session_id = session_id.value_or(0);
  // Only unsupported requests carry a word of their own that needs interning. Every other kind has
  // a compile-time index.
  if constexpr (std::is_same_v<Request, UnsupportedRequest>) {
    event.operation_index = word_index(request.operation);
  } else {
    event.operation_index = request_index<Request>();
  }
  event.registry_version = response_version(*result).value_or(service_.registry().version());
  event.cloud_visible = false;
  event.outcome = response_code(*result);
  audit_events_.push(event);
  return result;
}

Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::dispatch(
    const LocalAgentRuntimeRequest& request) {
  // Each alternative instantiates run_and_audit for its own type, so the variant and the overloads
  // below take the same path.
  return std::visit([this](const auto& r) { return run_and_audit(r); }, request);
}

// These overloads run a request of a known kind directly, without first building the request
// variant around it.
Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::dispatch(
    const RegisterRequest& request) {
  return run_and_audit(request);
}
Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::dispatch(
    const UpdateRequest& request) {
  return run_and_audit(request);
}
Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::dispatch(
    const AttachRequest& request) {
  return run_and_audit(request);
}
Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::dispatch(
    const DetachRequest& request) {
  return run_and_audit(request);
}
Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::dispatch(
    const RevokeRequest& request) {
  return run_and_audit(request);
}
Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::dispatch(
    const RevokeAllRequest& request) {
  return run_and_audit(request);
}
Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::dispatch(
    const ReadinessRequest& request) {
  return run_and_audit(request);
}
Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::dispatch(
    const SnapshotRequest& request) {
  return run_and_audit(request);
}
Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::dispatch(
    const TerminalHandoffRequest& request) {
  return run_and_audit(request);
}
Result<LocalAgentRuntimeResponse, RuntimeFault> LocalAgentRuntime::dispatch(
    const UnsupportedRequest& request) {
  return run_and_audit(request);
}

}  // namespace sentrel
