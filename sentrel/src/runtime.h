// The agent runtime: the session service bound to the endpoint it serves on,
// plus an audit list. Its single entry, dispatch, runs any request, appends
// exactly one audit event and returns a response; refusals are rejection
// responses, never call failures. The one call failure is the registry
// counter at its limit, which ends the service. Also the endpoint rules
// (LocalAgentEndpoint). Prints nothing, performs no input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <variant>
#include <vector>

#include "local_ipc.h"
#include "result.h"
#include "session_control.h"
#include "session_registry.h"

namespace sentrel {

enum class LocalAgentEndpointKind : std::uint8_t { InMemoryTest = 0, NamedPipe = 1, UnixSocket = 2 };
std::string_view to_word(LocalAgentEndpointKind kind);
ControlEndpointKind control_endpoint_kind(LocalAgentEndpointKind kind);

enum class ResponseCode : std::uint8_t {
  Ok = 0,
  Unauthorized = 1,
  UnknownSession = 2,
  Revoked = 3,
  UnsupportedOperation = 4,
};
std::string_view to_word(ResponseCode code);

// The launch vocabulary shared with the wrapper, spelled here again because
// sentrel shares no code with it.
enum class RuntimeBackend : std::uint8_t {
  ProcessFixture = 0,
  PosixPty = 1,
  PosixPtyPending = 2,
  WindowsConpty = 3,
  WindowsConptyPending = 4,
};
std::string_view to_word(RuntimeBackend backend);

enum class LifecyclePhase : std::uint8_t {
  Prepared = 0,
  EnvironmentPlanned = 1,
  PtyReady = 2,
  ChildRunning = 3,
  Forwarding = 4,
  Exited = 5,
};
std::string_view to_word(LifecyclePhase phase);

namespace runtime {
// True when an ASCII lower-case copy begins with http://, https://, ws:// or wss://.
bool looks_like_remote_endpoint(std::string_view text);
}  // namespace runtime

enum class EndpointRefusal : std::uint8_t { Invalid = 0, Remote = 1, NotLocalPipe = 2, NotAbsolute = 3 };

struct LocalAgentEndpoint {
  std::string text;  // trimmed
  LocalAgentEndpointKind kind = LocalAgentEndpointKind::InMemoryTest;

  // Refusals: Invalid, Remote, NotLocalPipe, NotAbsolute.
  static Result<LocalAgentEndpoint, EndpointRefusal> local(LocalAgentEndpointKind kind,
                                                           std::string_view text);
};

// Requests. Every variant but Unsupported carries the caller's token.
struct RegisterRequest {
  LocalAuthToken token;
  RegisterSessionRequest session;
};
struct UpdateRequest {
  LocalAuthToken token;
  std::uint64_t session_id = 0;
  std::uint8_t runtime_state = absent_state_code;
  std::uint8_t runtime_detail = 0;
  std::uint8_t lifecycle = absent_state_code;
};
struct AttachRequest {
  LocalAuthToken token;
  std::uint64_t session_id = 0;
};
struct DetachRequest {
  LocalAuthToken token;
  std::uint64_t session_id = 0;
};
struct RevokeRequest {
  LocalAuthToken token;
  std::uint64_t session_id = 0;
};
struct RevokeAllRequest {
  LocalAuthToken token;
};
struct ReadinessRequest {
  LocalAuthToken token;
  std::uint64_t session_id = 0;
};
struct SnapshotRequest {
  LocalAuthToken token;
};
struct TerminalHandoffRequest {
  LocalAuthToken token;
  std::uint64_t session_id = 0;
  std::uint64_t input_byte_count = 0;
  std::uint64_t output_byte_count = 0;
  std::uint64_t frame_count = 0;
  LifecyclePhase phase = LifecyclePhase::Forwarding;
  RuntimeBackend backend = RuntimeBackend::ProcessFixture;
  std::optional<std::uint8_t> exit_code;
  bool output_truncated = false;
};
// Its word must be a plain word (it is printed unquoted-safe in responses):
// the line protocol always uses "unsupported".
struct UnsupportedRequest {
  std::string operation;
};

using LocalAgentRuntimeRequest =
    std::variant<RegisterRequest, UpdateRequest, AttachRequest, DetachRequest, RevokeRequest,
                 RevokeAllRequest, ReadinessRequest, SnapshotRequest, TerminalHandoffRequest,
                 UnsupportedRequest>;

// Responses.
struct AcceptedResponse {
  std::string_view operation;  // a fixed word
  std::uint64_t session_id = 0;
  std::uint64_t registry_version = 0;
};
struct ReadinessResponse {
  SessionReadiness readiness = SessionReadiness::Pending;
  EndpointRef endpoint_ref;
  ControlEndpointKind endpoint_kind = ControlEndpointKind::Fixture;
  ControlState control_state = ControlState::Planned;
  std::uint64_t session_id = 0;
  bool requires_application_layer_encryption = false;
};
struct LocalAgentSnapshotSessionSummary {
  SessionReadiness readiness = SessionReadiness::Pending;
  EndpointRef endpoint_ref;
  ControlEndpointKind endpoint_kind = ControlEndpointKind::Fixture;
  ControlState control_state = ControlState::Planned;
  std::uint64_t session_id = 0;
  bool requires_application_layer_encryption = false;
  bool remote_attached = false;
  bool revoked = false;
  bool captures_existing_processes = false;
  bool requires_harnex_launch = true;
  SessionLifecycle lifecycle = SessionLifecycle::Planned;

  static LocalAgentSnapshotSessionSummary from_record(const SessionRecord& record,
                                                      ControlEndpointKind kind);
};
struct SnapshotResponse {
  std::vector<LocalAgentSnapshotSessionSummary> sessions;
  std::uint64_t registry_version = 0;
  std::uint64_t session_count = 0;
};
struct TerminalHandoffResponse {
  std::uint64_t session_id = 0;
  std::uint64_t input_byte_count = 0;
  std::uint64_t output_byte_count = 0;
  std::uint64_t frame_count = 0;
  LifecyclePhase phase = LifecyclePhase::Prepared;
  RuntimeBackend backend = RuntimeBackend::ProcessFixture;
  std::optional<std::uint8_t> exit_code;
  bool output_truncated = false;
};
struct RevokeAllResponse {
  std::uint64_t revoked_session_count = 0;
  std::uint64_t registry_version = 0;
};
struct RejectionResponse {
  std::string operation;
  ResponseCode code = ResponseCode::UnsupportedOperation;
};

using LocalAgentRuntimeResponse =
    std::variant<AcceptedResponse, ReadinessResponse, SnapshotResponse, TerminalHandoffResponse,
                 RevokeAllResponse, RejectionResponse>;

// The rejection's code, or Ok for every other variant.
ResponseCode response_code(const LocalAgentRuntimeResponse& response);

// One per dispatch. Kept small: the operation word is an index into the
// runtime's list of distinct words.
struct RuntimeAuditEvent {
  std::uint64_t session_id = 0;
  std::uint64_t registry_version = 0;
  std::uint32_t operation_index = 0;
  bool has_session_id = false;
  bool cloud_visible = false;  // always false
  ResponseCode outcome = ResponseCode::Ok;
};

// The newest audit events, at most `kept_event_limit` of them, oldest first,
// and the number of events ever recorded. A service that answers requests
// for months keeps a fixed amount of memory: the oldest event makes room for
// each new one once the limit is reached (a ring, so nothing moves).
class AuditLog {
 public:
  static constexpr std::size_t kept_event_limit = 4096;

  void push(const RuntimeAuditEvent& event);
  // Events kept: min(total_count(), kept_event_limit).
  std::size_t size() const { return ring_.size(); }
  bool empty() const { return ring_.empty(); }
  // Every event recorded since the runtime was made, kept or not.
  std::uint64_t total_count() const { return total_count_; }
  // The i-th kept event, 0 the oldest; i < size().
  const RuntimeAuditEvent& operator[](std::size_t i) const {
    return ring_[(oldest_ + i) % ring_.size()];
  }

 private:
  std::vector<RuntimeAuditEvent> ring_;
  std::size_t oldest_ = 0;  // index in ring_ of the oldest event once full
  std::uint64_t total_count_ = 0;
};

// The only call failure of dispatch: the registry counter is at its limit.
enum class RuntimeFault : std::uint8_t { VersionOverflow };

class LocalAgentRuntime {
 public:
  // Placeholder token, empty registry at version 0, no endpoint, kind
  // "in-memory-test".
  static LocalAgentRuntime in_memory_for_tests();
  // Placeholder token, empty registry, the endpoint and its kind.
  static LocalAgentRuntime for_endpoint(LocalAgentEndpoint endpoint);

  LocalAgentRuntime(LocalIpcSessionService service, std::optional<LocalAgentEndpoint> endpoint,
                    LocalAgentEndpointKind kind);

  // Error: VersionOverflow (the service must end; state is not meaningful).
  Result<LocalAgentRuntimeResponse, RuntimeFault> dispatch(const LocalAgentRuntimeRequest& request);
  // The same for a request of one kind, for callers that build it as such:
  // it is not wrapped in the request variant first.
  Result<LocalAgentRuntimeResponse, RuntimeFault> dispatch(const RegisterRequest& request);
  Result<LocalAgentRuntimeResponse, RuntimeFault> dispatch(const UpdateRequest& request);
  Result<LocalAgentRuntimeResponse, RuntimeFault> dispatch(const AttachRequest& request);
  Result<LocalAgentRuntimeResponse, RuntimeFault> dispatch(const DetachRequest& request);
  Result<LocalAgentRuntimeResponse, RuntimeFault> dispatch(const RevokeRequest& request);
  Result<LocalAgentRuntimeResponse, RuntimeFault> dispatch(const RevokeAllRequest& request);
  Result<LocalAgentRuntimeResponse, RuntimeFault> dispatch(const ReadinessRequest& request);
  Result<LocalAgentRuntimeResponse, RuntimeFault> dispatch(const SnapshotRequest& request);
  Result<LocalAgentRuntimeResponse, RuntimeFault> dispatch(const TerminalHandoffRequest& request);
  Result<LocalAgentRuntimeResponse, RuntimeFault> dispatch(const UnsupportedRequest& request);

  const AuditLog& audit_events() const { return audit_events_; }
  std::string_view operation_word(const RuntimeAuditEvent& event) const;
  LocalAgentEndpointKind endpoint_kind() const { return endpoint_kind_; }
  const std::optional<LocalAgentEndpoint>& endpoint() const { return endpoint_; }
  const LocalIpcSessionService& service() const { return service_; }

 private:
  // The response to one request kind, before its audit event.
  Result<LocalAgentRuntimeResponse, RuntimeFault> run(const RegisterRequest& r);
  Result<LocalAgentRuntimeResponse, RuntimeFault> run(const UpdateRequest& r);
  Result<LocalAgentRuntimeResponse, RuntimeFault> run(const AttachRequest& r);
  Result<LocalAgentRuntimeResponse, RuntimeFault> run(const DetachRequest& r);
  Result<LocalAgentRuntimeResponse, RuntimeFault> run(const RevokeRequest& r);
  Result<LocalAgentRuntimeResponse, RuntimeFault> run(const RevokeAllRequest& r);
  Result<LocalAgentRuntimeResponse, RuntimeFault> run(const ReadinessRequest& r);
  Result<LocalAgentRuntimeResponse, RuntimeFault> run(const SnapshotRequest& r);
  Result<LocalAgentRuntimeResponse, RuntimeFault> run(const TerminalHandoffRequest& r);
  Result<LocalAgentRuntimeResponse, RuntimeFault> run(const UnsupportedRequest& r);
  // Runs the request and records its one audit event.
  template <typename Request>
  Result<LocalAgentRuntimeResponse, RuntimeFault> run_and_audit(const Request& request);
  std::uint32_t word_index(std::string_view word);

  LocalIpcSessionService service_;
  AuditLog audit_events_;
  std::optional<LocalAgentEndpoint> endpoint_;
  LocalAgentEndpointKind endpoint_kind_ = LocalAgentEndpointKind::InMemoryTest;
  std::vector<std::string> operation_words_;
  std::map<std::string, std::uint32_t, std::less<>> operation_word_index_;
};

}  // namespace sentrel
