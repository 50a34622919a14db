// The event lines of the persistent session and the replies of the visible
// control channel: exact texts built from fixed words, counters and
// base64url. Pure text: nothing here reads a terminal or writes anywhere.
//
// Every function returns the JSON object WITHOUT a line feed; a caller that
// writes protocol lines adds exactly one. The poll line comes in three
// pieces (head, frame objects, tail) so that a writer can stream it frame by
// frame without ever holding the whole line; the same pieces concatenated
// form the line in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "session/json_object.h"
#include "pty_core/launch_model.h"
#include "pty_posix/pty_session.h"

namespace harnex {

// The codes of error lines. PersistentSessionWriteFailed and
// SessionUnavailable occur only on the control socket; InvalidKey answers a
// KEYS request with an unknown key (see screen_requests.h).
enum class SessionErrorCode : std::uint8_t {
  InvalidCommand,
  InvalidInput,
  DuplicateInput,
  InvalidResize,
  PersistentSessionWriteFailed,
  SessionUnavailable,
  InvalidKey,
  PersonTyping,
  PersonHasControl,
  HandoverPending,
  AttachBusy,
};

// "invalid_command", "invalid_input", "duplicate_input", "invalid_resize",
// "persistent_session_write_failed", "session_unavailable", "invalid_key",
// "person_typing", "person_has_control", "handover_pending", "attach_busy".
std::string_view to_word(SessionErrorCode code);

// Written once, after the session started; its state is always "running".
std::string started_event_json(pty_core::RuntimeBackend backend, pty_core::TargetKind target_kind,
                               std::uint64_t argument_count);

std::string error_event_json(SessionErrorCode code);

// The three lines below report the snapshot's state (and, for input, its
// total input byte count).
std::string input_event_json(const pty_posix::PosixPtySessionSnapshot& snapshot);
std::string resize_event_json(const pty_posix::PosixPtySessionSnapshot& snapshot);
std::string closed_event_json(const pty_posix::PosixPtySessionSnapshot& snapshot);

// Which poll line: the persistent session's, or the control channel's reply,
// which carries "persistentSessionBackend":"harnex" after "persistentSession".
enum class PollLineKind : std::uint8_t { PersistentSession, VisibleControl };

// The counters of a poll line's tail, in their order on the line.
struct PollCounters {
  std::uint64_t input_byte_count = 0;
  std::uint64_t output_byte_count = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t buffered_frame_count = 0;
  std::uint64_t dropped_frame_count = 0;
  // Set on the screen and history lines of a session a person shares:
  // "personInputByteCount" and "controllerInputByteCount" follow
  // "inputByteCount" (which counts every byte written, as before).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> person_and_controller_input{};
  // Set on the screen and history lines of a session whose recording
  // stopped (a full disk, a write error, a writer left behind):
  // "recordingStopped" with the reason's word, after "droppedFrameCount".
  std::optional<std::string_view> recording_stopped{};
};

// The snapshot's counters as they stand (the persistent session's poll).
PollCounters poll_counters(const pty_posix::PosixPtySessionSnapshot& snapshot);

// From "{" up to and including "frames":[ .
std::string poll_event_head(pty_posix::PosixPtySessionState state,
                            std::uint64_t returned_frame_count);
// One frame object, preceded by "," unless it is the first of the array.
// The bytes are base64url-encoded here.
std::string poll_event_frame(std::uint64_t sequence, std::string_view bytes, bool first);
// From "]," to the closing "}" (no line feed).
std::string poll_event_tail(const PollCounters& counters, PollLineKind kind);

// The pieces other lines of the two channels share with the poll line: the
// three members every line starts with ("component", "mode", "event"), and
// the members after the frames (the counters, then the fixed members, with
// "persistentSessionBackend" on the control channel).
JsonObject session_event_object(std::string_view event);
void add_session_counters(JsonObject& object, const PollCounters& counters, PollLineKind kind);

}  // namespace harnex
