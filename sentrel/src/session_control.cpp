// Session control views; see session_control.h. Prints nothing.
#include "session_control.h"

namespace sentrel {

// Starts from "redacted:0000" and overwrites the last four bytes with the session id modulo 10000,
// zero-padded: 123456 becomes "redacted:3456" and 7 becomes "redacted:0007". Ids that differ by a
// multiple of 10000 share a reference.
EndpointRef::EndpointRef(std::uint64_t session_id)
    : bytes_{'r', 'e', 'd', 'a', 'c', 't', 'e', 'd', ':', '0', '0', '0', '0'} {
  const auto rest = static_cast<std::uint32_t>(session_id % 10000);
  bytes_[length - 4] = static_cast<char>('0' + rest / 1000);
  bytes_[length - 3] = static_cast<char>('0' + rest / 100 % 10);
  bytes_[length - 2] = static_cast<char>('0' + rest / 10 % 10);
  bytes_[length - 1] = static_cast<char>('0' + rest % 10);
}

EndpointRef endpoint_reference(std::uint64_t session_id) { return EndpointRef(session_id); }

// A revoked attachment outranks the lifecycle. Running and Forwarding are live_remote_encrypted
// only when attached, otherwise live_local. The final return covers values outside the
// enumerators.
SessionReadiness readiness_of(const SessionRecord& record) {
  if (record.attachment == AttachmentState::Revoked) return SessionReadiness::Revoked;
  switch (record.lifecycle) {
    case SessionLifecycle::Planned:
    case SessionLifecycle::Registered:
      return SessionReadiness::Pending;
    case SessionLifecycle::Running:
    case SessionLifecycle::Forwarding:
      return record.attachment == AttachmentState::Attached
                 ? SessionReadiness::LiveRemoteEncrypted
                 : SessionReadiness::LiveLocal;
    case SessionLifecycle::Exited:
    case SessionLifecycle::Failed:
      return SessionReadiness::Closed;
  }
  return SessionReadiness::Pending;
}

// Apart from revocation, attachment plays no part here: an attached running session is still
// live_local.
ControlState control_state_of(const SessionRecord& record) {
  if (record.attachment == AttachmentState::Revoked) return ControlState::Revoked;
  switch (record.lifecycle) {
    case SessionLifecycle::Planned: return ControlState::Planned;
    case SessionLifecycle::Registered: return ControlState::Registered;
    case SessionLifecycle::Running:
    case SessionLifecycle::Forwarding:
      return ControlState::LiveLocal;
    case SessionLifecycle::Exited:
    case SessionLifecycle::Failed:
      return ControlState::Unavailable;
  }
  return ControlState::Planned;
}

// The braced values follow the member order of SessionControlView, so reordering its members
// requires reordering them here.
SessionControlView SessionControlView::from_record(const SessionRecord& record) {
  return SessionControlView{readiness_of(record),       control_state_of(record),
                            endpoint_reference(record.session_id), ControlEndpointKind::Fixture,
                            record.session_id,          record.attachment,
                            record.lifecycle};
}

}  // namespace sentrel
