/*
 * Parses the HANDOVER request line, builds the hand-over answer line, and keeps the InputLease
 * record that decides whether a controller may type now. The session reports the person's
 * keystrokes to person_typed and asks controller_refusal before each controller write.
 * begin_handover and end_handover bracket a hand-over, and during one, split_at_give_back_key
 * separates what the person typed before the give-back key from what followed it.
 */
#include "session/input_lease.h"

#include "session/json_object.h"
#include "session/request_line.h"

namespace harnex {

std::string_view to_word(HandoverEnd end) {
  switch (end) {
    case HandoverEnd::GivenBack: return "given_back";
    case HandoverEnd::Timeout: return "timeout";
    case HandoverEnd::Exited: return "exited";
    case HandoverEnd::ControllerGone: return "controller_gone";
  }
  // Reached only for a value outside the four enumerators, which then reads as a timeout.
  return "timeout";
}

namespace {

constexpr std::string_view handover_word = "HANDOVER";

// 1 to max_handover_timeout_ms in plain decimal digits, at most 7 of them.
std::optional<std::uint32_t> parse_timeout(std::string_view word) {
  // Seven digits at most keep the sum below 10,000,000, so it cannot overflow 32 bits before the
  // range check.
  if (word.empty() || word.size() > 7) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // Zero and anything above the maximum are rejected here, so "0" and "3600001" both give nothing.
  if (value < 1 || value > max_handover_timeout_ms) return std::nullopt;
  return value;
}

}  // namespace

std::optional<pty_core::Result<std::uint32_t, SessionErrorCode>> parse_handover_line(
    std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // Cheap for every other request: only a line that holds the word is split.
  if (line.find(handover_word) == std::string_view::npos) return std::nullopt;
  const auto words = split_request_line(line);
  // A line that only contains the word somewhere else, such as "POLL HANDOVER" or "HANDOVERS 5",
  // is another request and gets nothing, not an error.
  if (!words || words->kept.empty() || words->kept.front().text != handover_word) {
    return std::nullopt;
  }
  if (words->count != 2 || words->kept[1].truncated()) {
    return pty_core::fail(SessionErrorCode::InvalidCommand);
  }
  const auto timeout = parse_timeout(words->kept[1].text);
  if (!timeout) return pty_core::fail(SessionErrorCode::InvalidCommand);
  return pty_core::Result<std::uint32_t, SessionErrorCode>(*timeout);
}

std::string handover_event_json(HandoverEnd end, bool person_typed) {
  return session_event_object("handover")
      .boolean("ok", true)
      .text("handoverEnd", to_word(end))
      .boolean("personTyped", person_typed)
      .boolean("redacted", true)
      .boolean("terminalPlaintextVisible", false)
      .boolean("cloudVisible", false)
      .str();
}

void InputLease::person_typed(std::size_t bytes, Clock::time_point now) {
  // An empty read neither restarts the typing window nor marks the hand-over as typed into.
  if (bytes == 0) return;
  last_keystroke_ = now;
  if (handover_deadline_) {
    typed_during_handover_ = true;
  } else {
    person_bytes_ += bytes;
  }
}

std::optional<SessionErrorCode> InputLease::controller_refusal(Clock::time_point now) const {
  if (handover_deadline_) return SessionErrorCode::PersonHasControl;
  // The comparison is strict: with a 500 ms window and a keystroke at t, a controller at t+499 ms
  // is refused and one at t+500 ms is accepted.
  if (typing_window_.count() > 0 && last_keystroke_ && now - *last_keystroke_ < typing_window_) {
    return SessionErrorCode::PersonTyping;
  }
  return std::nullopt;
}

bool InputLease::begin_handover(Clock::time_point deadline) {
  if (handover_deadline_) return false;
  handover_deadline_ = deadline;
  typed_during_handover_ = false;
  return true;
}

bool InputLease::end_handover() {
  handover_deadline_.reset();
  const bool typed = typed_during_handover_;
  typed_during_handover_ = false;
  return typed;
}

PersonInputSplit split_at_give_back_key(std::string_view bytes) {
  const auto key = bytes.find(handover_give_back_key);
  if (key == std::string_view::npos) return PersonInputSplit{bytes, {}, false};
  return PersonInputSplit{bytes.substr(0, key), bytes.substr(key + 1), true};
}

}  // namespace harnex
