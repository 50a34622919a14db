/*
 * Builds the protocol's JSON event lines with JsonObject. Each line starts from
 * session_event_object, adds "ok" and its own members, then the fixed privacy flags, and is
 * rendered with str(). The poll line is split into head, frames and tail by editing rendered text:
 * the head loses its final brace and the tail trades its first brace for "],". Head, frames and
 * tail joined in order therefore form one object. add_session_counters is shared with the control
 * channel's replies.
 */
#include "session/session_events.h"

#include "session/base64url.h"
#include "session/json_object.h"

namespace harnex {

namespace {

// The writer renders whole objects; the poll head is an object left open
// after "frames":[ , so its closing brace is taken off here, and the tail is
// an object whose opening brace becomes "],".
std::string without_closing_brace(const JsonObject& object) {
  // str() ends with "}", so pop_back leaves the object open after its last member, which here is
  // the raw "frames":[ .
  std::string text = object.str();
  text.pop_back();
  return text;
}

std::string as_continuation(const JsonObject& object) {
  std::string text = object.str();
  // Replacing the leading "{" turns {"inputByteCount":3,...} into ],"inputByteCount":3,... and so
  // closes the frames array and continues the head's object.
  text.replace(0, 1, "],");
  return text;
}

}  // namespace

// The three members every line starts with; "ok" follows.
JsonObject session_event_object(std::string_view event) {
  JsonObject object;
  object.text("component", "harnex").text("mode", "persistent-session").text("event", event);
  return object;
}

// Members are appended in a fixed order: the input count, then the person/controller split only
// when set, then output and frame counts, then the optional recording-stopped word, then the fixed
// flags. Only the VisibleControl kind adds the backend member, placed right after
// "persistentSession".
void add_session_counters(JsonObject& object, const PollCounters& counters, PollLineKind kind) {
  object.number("inputByteCount", counters.input_byte_count);
  if (counters.person_and_controller_input) {
    object.number("personInputByteCount", counters.person_and_controller_input->first)
        .number("controllerInputByteCount", counters.person_and_controller_input->second);
  }
  object.number("outputByteCount", counters.output_byte_count)
      .number("frameCount", counters.frame_count)
      .number("bufferedFrameCount", counters.buffered_frame_count)
      .number("droppedFrameCount", counters.dropped_frame_count);
  if (counters.recording_stopped) object.text("recordingStopped", *counters.recording_stopped);
  object.boolean("persistentSession", true);
  if (kind == PollLineKind::VisibleControl) object.text("persistentSessionBackend", "harnex");
  object.boolean("redacted", true)
      .boolean("appLayerE2eeRequired", true)
      .boolean("terminalPlaintextVisible", false)
      .boolean("cloudVisible", false);
}

std::string_view to_word(SessionErrorCode code) {
  switch (code) {
    case SessionErrorCode::InvalidCommand: return "invalid_command";
    case SessionErrorCode::InvalidInput: return "invalid_input";
    case SessionErrorCode::DuplicateInput: return "duplicate_input";
    case SessionErrorCode::InvalidResize: return "invalid_resize";
    case SessionErrorCode::PersistentSessionWriteFailed: return "persistent_session_write_failed";
    case SessionErrorCode::SessionUnavailable: return "session_unavailable";
    case SessionErrorCode::InvalidKey: return "invalid_key";
    case SessionErrorCode::PersonTyping: return "person_typing";
    case SessionErrorCode::PersonHasControl: return "person_has_control";
    case SessionErrorCode::HandoverPending: return "handover_pending";
    case SessionErrorCode::AttachBusy: return "attach_busy";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an unlisted
  // integer.
  return "invalid_command";
}

std::string started_event_json(pty_core::RuntimeBackend backend, pty_core::TargetKind target_kind,
                               std::uint64_t argument_count) {
  return session_event_object("started")
      .boolean("ok", true)
      .text("runtimeBackend", pty_core::to_word(backend))
      .text("targetKind", pty_core::to_word(target_kind))
      .number("argumentCount", argument_count)
      .text("state", "running")
      .boolean("persistentSession", true)
      .boolean("redacted", true)
      .boolean("appLayerE2eeRequired", true)
      .boolean("terminalPlaintextVisible", false)
      .boolean("cloudVisible", false)
      .str();
}

std::string error_event_json(SessionErrorCode code) {
  return session_event_object("error")
      .boolean("ok", false)
      .text("code", to_word(code))
      .boolean("redacted", true)
      .boolean("terminalPlaintextVisible", false)
      .boolean("cloudVisible", false)
      .str();
}

std::string input_event_json(const pty_posix::PosixPtySessionSnapshot& snapshot) {
  return session_event_object("input")
      .boolean("ok", true)
      .text("state", pty_posix::to_word(snapshot.state))
      .boolean("inputAccepted", true)
      .number("inputByteCount", snapshot.input_byte_count)
      .boolean("persistentSession", true)
      .boolean("redacted", true)
      .boolean("terminalPlaintextVisible", false)
      .boolean("cloudVisible", false)
      .str();
}

std::string resize_event_json(const pty_posix::PosixPtySessionSnapshot& snapshot) {
  return session_event_object("resize")
      .boolean("ok", true)
      .text("state", pty_posix::to_word(snapshot.state))
      .boolean("resizeAccepted", true)
      .boolean("persistentSession", true)
      .boolean("redacted", true)
      .boolean("terminalPlaintextVisible", false)
      .boolean("cloudVisible", false)
      .str();
}

std::string closed_event_json(const pty_posix::PosixPtySessionSnapshot& snapshot) {
  return session_event_object("closed")
      .boolean("ok", true)
      .text("state", pty_posix::to_word(snapshot.state))
      .boolean("persistentSession", true)
      .boolean("redacted", true)
      .boolean("terminalPlaintextVisible", false)
      .boolean("cloudVisible", false)
      .str();
}

// The person/controller split and the recording-stopped reason stay empty, so a persistent
// session's poll tail leaves out those members.
PollCounters poll_counters(const pty_posix::PosixPtySessionSnapshot& snapshot) {
  return PollCounters{snapshot.input_byte_count, snapshot.output_byte_count, snapshot.frame_count,
                      snapshot.buffered_frame_count, snapshot.dropped_frame_count};
}

std::string poll_event_head(pty_posix::PosixPtySessionState state,
                            std::uint64_t returned_frame_count) {
  // "[" goes in unquoted as the value of "frames"; once the brace is dropped, the head ends
  // waiting for frame objects.
  return without_closing_brace(session_event_object("poll")
                                   .boolean("ok", true)
                                   .text("state", pty_posix::to_word(state))
                                   .number("returnedFrameCount", returned_frame_count)
                                   .raw("frames", "["));
}

std::string poll_event_frame(std::uint64_t sequence, std::string_view bytes, bool first) {
  // The caller passes first as true for the first frame only. Frames 7 and 8 then give
  // {"seq":7,...},{"seq":8,...} with one comma between them.
  std::string text = first ? std::string() : std::string(",");
  // "byteCount" counts the raw bytes, not the encoded text: three bytes encode to four characters
  // but report 3.
  text += JsonObject()
              .number("seq", sequence)
              .text("bytesBase64Url", base64url_encode(bytes))
              .number("byteCount", bytes.size())
              .str();
  return text;
}

// With no frames the pieces still join correctly: the head's "frames":[ followed by the tail's ],
// gives "frames":[] .
std::string poll_event_tail(const PollCounters& counters, PollLineKind kind) {
  JsonObject tail;
  add_session_counters(tail, counters, kind);
  return as_continuation(tail);
}

}  // namespace harnex
