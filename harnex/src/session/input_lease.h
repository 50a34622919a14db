// Who may type into a session that a person and controllers share: the
// person's recent keystrokes hold controllers off for a short window, a
// hand-over gives the person the keyboard until they give it back, and the
// bytes each side typed are counted apart. Every channel that carries a
// controller's INPUT or KEYS asks this one record before typing anything.
// Session thread only; plain data and a clock passed in; prints nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/session_events.h"

namespace harnex {

// --typing-window: how long after the person's last keystroke a
// controller's input is refused with "person_typing". 0 turns the refusal
// off (the default, so controllers written before it keep working).
inline constexpr auto max_typing_window = std::chrono::milliseconds(60000);

// HANDOVER <timeout-ms>: 1 to this.
inline constexpr std::uint32_t max_handover_timeout_ms = 3600000;

// The key that gives the keyboard back while a hand-over waits (Ctrl+],
// byte 0x1d). Outside a hand-over it is an ordinary keystroke.
inline constexpr char handover_give_back_key = '\x1d';

// How a hand-over ended.
enum class HandoverEnd : std::uint8_t { GivenBack, Timeout, Exited, ControllerGone };

// "given_back", "timeout", "exited", "controller_gone".
std::string_view to_word(HandoverEnd end);

// The timeout of a HANDOVER request line (line feed allowed), an error code
// ("invalid_command") for a malformed one, nothing for any other request.
std::optional<pty_core::Result<std::uint32_t, SessionErrorCode>> parse_handover_line(
    std::string_view line);

// The answer to a hand-over (no line feed):
//   {"component":"harnex","mode":"persistent-session","event":"handover","ok":true,
//    "handoverEnd":"given_back","personTyped":true,"redacted":true,
//    "terminalPlaintextVisible":false,"cloudVisible":false}
std::string handover_event_json(HandoverEnd end, bool person_typed);

class InputLease {
 public:
  using Clock = std::chrono::steady_clock;

  explicit InputLease(std::chrono::milliseconds typing_window = std::chrono::milliseconds(0))
      : typing_window_(typing_window) {}

  // What the person typed (not the give-back key) and when. Bytes typed
  // during a hand-over are not counted: their number would tell a
  // password's length.
  void person_typed(std::size_t bytes, Clock::time_point now);
  // A controller's accepted input.
  void controller_typed(std::size_t bytes) { controller_bytes_ += bytes; }

  // Why a controller may not type now: "person_has_control" during a
  // hand-over, "person_typing" within the window after a keystroke.
  std::optional<SessionErrorCode> controller_refusal(Clock::time_point now) const;

  // Starts a hand-over that ends at `deadline` at the latest. False (and
  // nothing changes) when one already waits.
  bool begin_handover(Clock::time_point deadline);
  bool handover_active() const { return handover_deadline_.has_value(); }
  std::optional<Clock::time_point> handover_deadline() const { return handover_deadline_; }
  // Ends the waiting hand-over; whether the person typed during it.
  bool end_handover();

  std::uint64_t person_bytes() const { return person_bytes_; }
  std::uint64_t controller_bytes() const { return controller_bytes_; }

 private:
  std::chrono::milliseconds typing_window_;
  std::optional<Clock::time_point> last_keystroke_;
  std::optional<Clock::time_point> handover_deadline_;
  bool typed_during_handover_ = false;
  std::uint64_t person_bytes_ = 0;
  std::uint64_t controller_bytes_ = 0;
};

// The person's bytes split at the give-back key during a hand-over: what
// goes to the program while the person still has control, and what follows
// the key (typed after control came back). `given_back` false: no key seen,
// everything is in `during`.
struct PersonInputSplit {
  std::string_view during;
  std::string_view after;
  bool given_back = false;
};
PersonInputSplit split_at_give_back_key(std::string_view bytes);

}  // namespace harnex
