// The in-memory registry of terminal sessions: one record per session id in
// ascending id order and a change counter. Knows nothing of tokens,
// transports or JSON; owned by one session service, used by one thread,
// never written anywhere. Prints nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace sentrel {

enum class SessionLifecycle : std::uint8_t {
  Planned = 0,
  Registered = 1,
  Running = 2,
  Forwarding = 3,
  Exited = 4,
  Failed = 5,
};
std::string_view to_word(SessionLifecycle lifecycle);

// In update requests a missing runtime state or lifecycle is carried as this
// value (one above the last code); any larger value is treated the same way.
constexpr std::uint8_t absent_state_code = 6;

enum class AttachmentState : std::uint8_t { Detached = 0, Attached = 1, Revoked = 2 };

// Stored and copied, never shown by any response.
struct LocalSessionMetadata {
  std::optional<std::string> session_name;
  std::optional<std::string> working_directory;
  std::optional<std::string> tool;
};

struct SessionRecord {
  LocalSessionMetadata metadata;
  std::uint64_t session_id = 0;
  std::uint8_t runtime_state = 0;  // 0 to 5
  std::uint8_t runtime_detail = 0;
  AttachmentState attachment = AttachmentState::Detached;
  SessionLifecycle lifecycle = SessionLifecycle::Registered;
};

struct SessionRegistrySnapshot {
  std::vector<SessionRecord> sessions;  // ascending session id
  std::uint64_t version = 0;
};

// The counter never wraps: stepping past its largest value is this error,
// which ends the service (the owner of main prints it).
enum class RegistryError : std::uint8_t { VersionOverflow };

// The lifecycle implied by a runtime state code 0 to 5.
SessionLifecycle lifecycle_for_runtime_state(std::uint8_t runtime_state);

class SessionRegistry {
 public:
  // A registry starts empty at version 0; another start version exists for
  // tests of the counter's limit.
  explicit SessionRegistry(std::uint64_t start_version = 0) : version_(start_version) {}

  std::uint64_t version() const { return version_; }
  const std::map<std::uint64_t, SessionRecord>& sessions() const { return sessions_; }
  SessionRecord* find(std::uint64_t session_id);
  const SessionRecord* find(std::uint64_t session_id) const;

  // Inserts or wholly replaces the record with the same id; returns the new
  // version. Error: VersionOverflow.
  Result<std::uint64_t, RegistryError> upsert(SessionRecord record);

  // The record kept for the id, added with default members when there is
  // none. Writing it changes nothing else: the caller steps the version.
  SessionRecord& record_for(std::uint64_t session_id);

  // nullopt when the id is unknown (version unchanged), else the new version.
  // An explicit lifecycle wins over the one implied by the runtime state.
  // Error: VersionOverflow.
  Result<std::optional<std::uint64_t>, RegistryError> update(std::uint64_t session_id,
                                                             std::uint8_t runtime_state,
                                                             std::uint8_t runtime_detail,
                                                             std::uint8_t lifecycle);

  // Adds one to the version and returns it; at the largest value it fails
  // and leaves the counter as it is. Error: VersionOverflow.
  Result<std::uint64_t, RegistryError> step_version();

  SessionRegistrySnapshot snapshot() const;

 private:
  std::uint64_t version_ = 0;
  std::map<std::uint64_t, SessionRecord> sessions_;
};

}  // namespace sentrel
