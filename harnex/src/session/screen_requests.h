// The screen request words, SCREEN, KEYS, SETTLE and HISTORY, which the persistent
// session and the visible control channel both take: their argument rules,
// the typing of named keys, the screen line, when a SETTLE is answered, and
// the terminal model behind a session (SessionScreen) that every byte read
// from the terminal goes through. The two channels only wire these into
// their loops. Prints nothing and touches no descriptor.
//
// Grammar (words split as request_line.h splits them):
//   SCREEN [styles]          no further word, or the one word "styles";
//                            anything else "invalid_command".
//   HISTORY <first> <count>  exactly two words of plain decimal digits:
//                            a row number below 10^18 and a count of 1 to
//                            max_history_request_rows; anything else (a
//                            sign, a missing or further word, a huge
//                            number) "invalid_command".
//   KEYS <id> <key>...       fewer than three words, or an id that INPUT
//                            would refuse: "invalid_input"; more than
//                            max_keys_per_request keys, or any key name
//                            that term_screen::encode_key does not know:
//                            "invalid_key". The id is then looked up in
//                            the channel's input ids (shared with INPUT:
//                            "duplicate_input"), so a refused KEYS types
//                            nothing and takes no id.
//   SETTLE <quiet> <limit>   exactly two words, each read like WAIT's time
//                            and within 1..max_settle_milliseconds, else
//                            "invalid_command".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "pty_core/result.h"
#include "pty_posix/pty_session.h"
#include "session/request_line.h"
#include "session/self_pipe.h"
#include "session/json_object.h"
#include "session/session_events.h"
#include "term_screen/screen.h"

namespace harnex {

inline constexpr std::size_t max_keys_per_request = request_words_kept - 2;
inline constexpr std::uint16_t max_settle_milliseconds = 60000;
inline constexpr std::uint16_t max_history_request_rows = 1000;

// The request for SCREEN, KEYS or SETTLE (`kind` is one of them), or the
// code of the error reply (see the grammar above). `words` must outlive the
// KeysRequest, which points into it.
pty_core::Result<Request, SessionErrorCode> parse_screen_request(RequestKind kind,
                                                                 const RequestWords& words);

// The bytes of every key of `request` in order, as the program expects
// them in `modes`; nothing when a key is unknown (parse_screen_request has
// refused those already).
std::optional<std::string> encode_keys(const KeysRequest& request,
                                       const term_screen::ScreenModes& modes);

// What the screen and history lines say of the session besides the model:
// its state, how the child ended (once seen), the channel's counters.
struct SessionLineFacts {
  pty_posix::PosixPtySessionState state = pty_posix::PosixPtySessionState::Running;
  std::optional<pty_posix::ChildExit> child_exit;
  PollCounters counters;
  PollLineKind kind = PollLineKind::PersistentSession;
};
SessionLineFacts session_line_facts(const pty_posix::PosixPtySessionSnapshot& snapshot,
                                    const PollCounters& counters, PollLineKind kind);

// How the child ended: "exitCode" (0 to 255) or "exitSignal" (the signal's
// number), then, for a program that could not be executed, "startFailure"
// (a fixed word, see pty_posix::StartFailure). Nothing while it runs.
void add_exit_members(JsonObject& object, const std::optional<pty_posix::ChildExit>& child_exit);

// The screen line (no line feed): the leading members of a poll line, an
// optional "settled" (SETTLE's answer), the screen's size, cursor and
// modes, "screenHash", "lines" (each row's text as base64url: no terminal
// text in plain), "topRow", "oldestRow", "wrapped" (indexes into "lines" of
// the rows that run on into the next), "styles" when the contents carry
// them (contents(true); a screen has at least two rows, so asked-for
// styles are never an empty list), the exit members, then the counters and
// fixed members of the channel.
std::string screen_event_json(const term_screen::ScreenContents& contents,
                              const SessionLineFacts& facts,
                              std::optional<bool> settled = std::nullopt);

// The styles of one row: [[column,length,"attributes","foreground",
// "background"],...]; attributes as letters in the order "bdiukrhs" (bold,
// dim, italic, underline, blink, reverse, invisible, strikethrough), a
// colour "" (default), "0".."255" (palette) or "#rrggbb".
std::string style_runs_json(const std::vector<term_screen::StyleRun>& runs);

// The history line (no line feed): the leading members, "firstRow",
// "oldestRow", "topRow", "historyLimit", "givenUpRowCount", "lines",
// "wrapped", the exit members, then the counters and fixed members of the
// channel.
std::string history_event_json(const term_screen::HistoryRows& rows, std::size_t history_limit,
                               const SessionLineFacts& facts);

// The terminal model of one session. It observes the session's reads
// (attach it with PosixPtySession::set_output_observer), so it has seen
// every byte read, whatever the frame queue kept.
//
// The model parses on a thread of its own, so that the session thread goes
// back to reading, encoding and answering while the model catches up: the
// bytes wait in a backlog of at most max_backlog_bytes, and a read that
// would overfill it waits for room (back-pressure: the model's pace then
// paces the reading, never unbounded memory). Everything that looks at the
// model (contents, modes, resize) first waits until every byte observed so
// far has been parsed, so it shows them all. Those waits are bounded by the
// parsing of at most the backlog; the worker never blocks on anything else.
//
// All members but the worker are called from the session thread only. The
// worker is joined by the destructor.
class SessionScreen final : public pty_posix::PosixPtyOutputObserver {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t max_backlog_bytes = std::size_t{1} << 20;
  // A reader held up by a full backlog goes on once it is down to this.
  static constexpr std::size_t backlog_room_mark = max_backlog_bytes / 2;

  SessionScreen(std::uint16_t columns, std::uint16_t rows,
                std::size_t history_limit = term_screen::default_history_rows);
  SessionScreen(const SessionScreen&) = delete;
  SessionScreen& operator=(const SessionScreen&) = delete;
  ~SessionScreen() override;

  void observe_output(std::string_view bytes) override;
  // After every byte observed so far; clamped as term_screen::Screen clamps.
  void resize(std::uint16_t columns, std::uint16_t rows);
  // Columns and rows as last set (before clamping).
  std::pair<std::uint16_t, std::uint16_t> size() const { return size_; }

  term_screen::ScreenContents contents(bool with_styles = false);
  term_screen::ScreenModes modes();
  term_screen::HistoryRows history(std::uint64_t first, std::size_t count);
  std::size_t history_limit();
  // The terminal's answers to the queries parsed so far (see
  // term_screen::Screen::take_replies); taking them empties the store. Does
  // not wait for the backlog, nor for the chunk being parsed: answers to
  // queries still there come with a later call. (The worker moves each
  // chunk's answers out of the model as it finishes the chunk, so reading
  // the terminal never waits on the parsing.)
  std::string take_replies();
  // Readable while answers may be waiting to be taken (the worker writes a
  // byte into it whenever it has stored some; take_replies empties it), so
  // a loop that polls it writes answers as soon as the model has them.
  // -1 when the pipe could not be made: answers then wait for a request.
  int replies_ready_fd() const { return replies_ready_ ? replies_ready_->read_end.get() : -1; }
  // When the last byte was observed; nothing before the first.
  std::optional<Clock::time_point> last_output() const { return last_output_; }
  // Waits until every byte observed so far has been parsed.
  void catch_up();

 private:
  void run();

  // Session thread only.
  std::pair<std::uint16_t, std::uint16_t> size_;
  std::optional<Clock::time_point> last_output_;

  // Backlog state, under mutex_.
  std::mutex mutex_;
  std::condition_variable work_;  // the worker: bytes to parse, or stop
  // The session thread: room (the backlog down to backlog_room_mark), or
  // all parsed. Notified only when one of the two holds.
  std::condition_variable room_;
  std::deque<std::string> backlog_;
  std::size_t backlog_bytes_ = 0;
  std::uint64_t observed_bytes_ = 0;
  std::uint64_t parsed_bytes_ = 0;
  std::string replies_;  // answers parsed, not yet taken
  bool stop_ = false;

  // Written by the worker, read by take_replies; both ends non-blocking.
  std::optional<SelfPipe> replies_ready_;

  // The model, under screen_mutex_ (the worker feeds it chunk by chunk).
  std::mutex screen_mutex_;
  term_screen::Screen screen_;

  std::thread worker_;  // last: started once everything above exists
};

// When a SETTLE is answered. The quiet time counts from the later of the
// request and the last byte read (bytes read before the request may have
// sat in the terminal for a while, so their age says nothing).
class SettleTimer {
 public:
  using Clock = std::chrono::steady_clock;

  SettleTimer(const SettleRequest& request, Clock::time_point start);

  enum class Verdict : std::uint8_t { Settled, TimedOut, Waiting };
  // Settled once quiet for the quiet time or once the child exited; else
  // TimedOut once the limit passed (never reported as settled); else
  // Waiting.
  Verdict verdict(std::optional<Clock::time_point> last_output, bool exited,
                  Clock::time_point now) const;
  // The earliest time the verdict can change without new output: the end
  // of the quiet time or the limit, whichever comes first.
  Clock::time_point next_check(std::optional<Clock::time_point> last_output) const;

 private:
  Clock::time_point quiet_from(std::optional<Clock::time_point> last_output) const;

  Clock::time_point start_;
  Clock::duration quiet_;
  Clock::time_point limit_;
};

}  // namespace harnex
