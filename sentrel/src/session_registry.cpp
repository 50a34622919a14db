// The session registry; see session_registry.h. Prints nothing.
#include "session_registry.h"

#include <limits>

namespace sentrel {

// A value outside the six enumerators, for example one cast from an unchecked byte, falls through
// the switch and is named "planned".
std::string_view to_word(SessionLifecycle lifecycle) {
  switch (lifecycle) {
    case SessionLifecycle::Planned: return "planned";
    case SessionLifecycle::Registered: return "registered";
    case SessionLifecycle::Running: return "running";
    case SessionLifecycle::Forwarding: return "forwarding";
    case SessionLifecycle::Exited: return "exited";
    case SessionLifecycle::Failed: return "failed";
  }
  return "planned";
}

// Every code other than 1, 2 and 5 gives Running, including any code above 5.
SessionLifecycle lifecycle_for_runtime_state(std::uint8_t runtime_state) {
  switch (runtime_state) {
    case 1: return SessionLifecycle::Forwarding;
    case 2: return SessionLifecycle::Failed;
    case 5: return SessionLifecycle::Exited;
    default: return SessionLifecycle::Running;  // 0, 3 and 4
  }
}

// The pointer points into the map; std::map keeps it valid while other ids are inserted.
SessionRecord* SessionRegistry::find(std::uint64_t session_id) {
  const auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : &it->second;
}

const SessionRecord* SessionRegistry::find(std::uint64_t session_id) const {
  const auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : &it->second;
}

// The id is read before the record is moved into the map. The record is stored before the version
// step, so a VersionOverflow error leaves the new record in place and the version unchanged.
Result<std::uint64_t, RegistryError> SessionRegistry::upsert(SessionRecord record) {
  const std::uint64_t id = record.session_id;
  sessions_.insert_or_assign(id, std::move(record));
  return step_version();
}

SessionRecord& SessionRegistry::record_for(std::uint64_t session_id) {
  // One search: the hint of lower_bound is where a new record goes.
  auto it = sessions_.lower_bound(session_id);
  if (it == sessions_.end() || it->first != session_id) {
    it = sessions_.emplace_hint(it, session_id, SessionRecord{});
    // SessionRecord{} has session_id 0, so the key is copied in. record_for(9) on an empty
    // registry gives a record with id 9 and lifecycle Registered.
    it->second.session_id = session_id;
  }
  return it->second;
}

Result<std::optional<std::uint64_t>, RegistryError> SessionRegistry::update(
    std::uint64_t session_id, std::uint8_t runtime_state, std::uint8_t runtime_detail,
    std::uint8_t lifecycle) {
  SessionRecord* record = find(session_id);
  if (record == nullptr) return std::optional<std::uint64_t>();
  // Codes of 6 and above mean absent: update(7, 6, 0, 4) keeps the runtime state and detail and
  // sets Exited, while update(7, 1, 3, 6) sets Forwarding with detail 3.
  if (runtime_state < absent_state_code) {
    record->runtime_state = runtime_state;
    record->runtime_detail = runtime_detail;
    record->lifecycle = lifecycle_for_runtime_state(runtime_state);
  }
  // This runs after the implied lifecycle is set, so an explicit one wins. Only codes 0 to 5 reach
  // the cast.
  if (lifecycle < absent_state_code) record->lifecycle = static_cast<SessionLifecycle>(lifecycle);
  // On overflow the record changes made above stay and the error is returned.
  ASSIGN_OR_RETURN(const std::uint64_t version, step_version());
  return std::optional<std::uint64_t>(version);
}

Result<std::uint64_t, RegistryError> SessionRegistry::step_version() {
  // Checked before the increment so the counter never wraps; from 41 the pre-increment stores and
  // returns 42.
  if (version_ == std::numeric_limits<std::uint64_t>::max()) {
    return fail(RegistryError::VersionOverflow);
  }
  return ++version_;
}

// The copies come out in map order, so ascending session id; reserve sizes the vector once.
SessionRegistrySnapshot SessionRegistry::snapshot() const {
  SessionRegistrySnapshot snap;
  snap.sessions.reserve(sessions_.size());
  for (const auto& [id, record] : sessions_) snap.sessions.push_back(record);
  snap.version = version_;
  return snap;
}

}  // namespace sentrel
