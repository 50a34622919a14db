// The session service; see local_ipc.h. Prints nothing.
#include "local_ipc.h"

namespace sentrel {

// The array is zero-initialised, so bytes past size_ stay zero. A 5-byte text fills bytes 0 to 4
// and leaves 5 to 31 zero, which lets operator== compare all 32 bytes. Text longer than
// inline_capacity goes to long_text_ instead.
LocalAuthToken::LocalAuthToken(std::string_view text) : size_(text.size()) {
  if (size_ <= inline_capacity) {
    text.copy(inline_text_.data(), size_);
  } else {
    long_text_ = std::string(text);
  }
}

// Every caller makes its change before calling this. On VersionOverflow that change stays in the
// registry, but no version records it.
Result<SessionChange, LocalIpcError> LocalIpcSessionService::step(std::uint64_t session_id) {
  const auto version = registry_.step_version();
  if (!version) return fail(LocalIpcError::VersionOverflow);
  return SessionChange{session_id, *version};
}

Result<SessionChange, LocalIpcError> LocalIpcSessionService::register_session(
    const LocalAuthToken& token, const RegisterSessionRequest& request) {
  // The token is checked before any lookup, so an unauthorised call gets Unauthorized whether or
  // not the id exists.
  if (!authorised(token)) return fail(LocalIpcError::Unauthorized);
  // The record is written where it is kept: a new one, or the old one
  // wholly replaced.
  SessionRecord& record = registry_.record_for(request.session_id);
  // Every field is overwritten, including attachment. This means registering a revoked id clears
  // Revoked back to Detached.
  record.metadata.session_name = request.session_name;
  record.metadata.working_directory = request.working_directory;
  record.metadata.tool = request.tool;
  record.runtime_state = request.runtime_state;
  record.runtime_detail = request.runtime_detail;
  record.attachment = AttachmentState::Detached;
  record.lifecycle = SessionLifecycle::Registered;
  const auto version = registry_.step_version();
  if (!version) return fail(LocalIpcError::VersionOverflow);
  return SessionChange{request.session_id, *version};
}

Result<SessionChange, LocalIpcError> LocalIpcSessionService::set_attachment(
    const LocalAuthToken& token, std::uint64_t session_id, AttachmentState attachment) {
  if (!authorised(token)) return fail(LocalIpcError::Unauthorized);
  SessionRecord* record = registry_.find(session_id);
  if (record == nullptr) return fail(LocalIpcError::UnknownSession);
  // Only attach and detach refuse a revoked session; revoke does not pass through here.
  if (record->attachment == AttachmentState::Revoked) return fail(LocalIpcError::Revoked);
  record->attachment = attachment;
  return step(session_id);
}

Result<SessionChange, LocalIpcError> LocalIpcSessionService::attach(const LocalAuthToken& token,
                                                                    std::uint64_t session_id) {
  return set_attachment(token, session_id, AttachmentState::Attached);
}

Result<SessionChange, LocalIpcError> LocalIpcSessionService::detach(const LocalAuthToken& token,
                                                                    std::uint64_t session_id) {
  return set_attachment(token, session_id, AttachmentState::Detached);
}

Result<SessionChange, LocalIpcError> LocalIpcSessionService::revoke(const LocalAuthToken& token,
                                                                    std::uint64_t session_id) {
  if (!authorised(token)) return fail(LocalIpcError::Unauthorized);
  SessionRecord* record = registry_.find(session_id);
  if (record == nullptr) return fail(LocalIpcError::UnknownSession);
  // The earlier state is not checked, so revoking twice succeeds and steps the version each time.
  record->attachment = AttachmentState::Revoked;
  return step(session_id);
}

Result<SessionRegistrySnapshot, LocalIpcError> LocalIpcSessionService::snapshot(
    const LocalAuthToken& token) const {
  if (!authorised(token)) return fail(LocalIpcError::Unauthorized);
  // This is a read only: the version is not stepped.
  return registry_.snapshot();
}

Result<SessionControlView, LocalIpcError> LocalIpcSessionService::readiness(
    const LocalAuthToken& token, std::uint64_t session_id) const {
  if (!authorised(token)) return fail(LocalIpcError::Unauthorized);
  const SessionRecord* record = registry_.find(session_id);
  if (record == nullptr) return fail(LocalIpcError::UnknownSession);
  // The session is found whatever its attachment, so a revoked one still gets a view.
  return SessionControlView::from_record(*record);
}

}  // namespace sentrel
