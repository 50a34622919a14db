// The redacted view of one session record: how far the session can be
// controlled, in fixed words and a "redacted:" label of four digits. Pure:
// no input or output, and no metadata of the record ever reaches a view.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session_registry.h"

namespace sentrel {

enum class SessionReadiness : std::uint8_t {
  Pending = 0,
  LiveLocal = 1,
  LiveRemoteEncrypted = 2,
  Closed = 3,
  Revoked = 4,
};
// The words of this file are defined here: response lines render them on
// every request.
inline std::string_view to_word(SessionReadiness readiness) {
  switch (readiness) {
    case SessionReadiness::Pending: return "pending";
    case SessionReadiness::LiveLocal: return "live_local";
    case SessionReadiness::LiveRemoteEncrypted: return "live_remote_encrypted";
    case SessionReadiness::Closed: return "closed";
    case SessionReadiness::Revoked: return "revoked";
  }
  return "pending";
}

enum class ControlState : std::uint8_t {
  Planned = 0,
  Registered = 1,
  LiveLocal = 2,
  Unavailable = 3,
  Revoked = 4,
};
inline std::string_view to_word(ControlState state) {
  switch (state) {
    case ControlState::Planned: return "planned";
    case ControlState::Registered: return "registered";
    case ControlState::LiveLocal: return "live_local";
    case ControlState::Unavailable: return "unavailable";
    case ControlState::Revoked: return "revoked";
  }
  return "planned";
}

enum class ControlEndpointKind : std::uint8_t { NamedPipe = 0, UnixSocket = 1, Fixture = 2 };
inline std::string_view to_word(ControlEndpointKind kind) {
  switch (kind) {
    case ControlEndpointKind::NamedPipe: return "named-pipe";
    case ControlEndpointKind::UnixSocket: return "unix-socket";
    case ControlEndpointKind::Fixture: return "fixture";
  }
  return "fixture";
}

// "redacted:" and the session id modulo 10000 as exactly four digits: always
// 13 bytes, kept in the object itself, so views and responses that carry one
// copy it as plain bytes.
class EndpointRef {
 public:
  static constexpr std::size_t length = 13;
  EndpointRef() : EndpointRef(0) {}
  explicit EndpointRef(std::uint64_t session_id);
  std::string_view text() const { return {bytes_.data(), bytes_.size()}; }
  friend bool operator==(const EndpointRef& ref, std::string_view text) { return ref.text() == text; }
  friend bool operator==(const EndpointRef& a, const EndpointRef& b) { return a.bytes_ == b.bytes_; }

 private:
  std::array<char, length> bytes_;
};

EndpointRef endpoint_reference(std::uint64_t session_id);

SessionReadiness readiness_of(const SessionRecord& record);
ControlState control_state_of(const SessionRecord& record);

struct SessionControlView {
  SessionReadiness readiness = SessionReadiness::Pending;
  ControlState control_state = ControlState::Planned;
  EndpointRef endpoint_ref;
  ControlEndpointKind endpoint_kind = ControlEndpointKind::Fixture;
  std::uint64_t session_id = 0;
  AttachmentState attachment = AttachmentState::Detached;
  SessionLifecycle lifecycle = SessionLifecycle::Planned;

  // The endpoint kind of a view made from a record alone is "fixture".
  static SessionControlView from_record(const SessionRecord& record);
};

}  // namespace sentrel
