// The persistent session: a hidden terminal driven by request lines read
// from `input_fd`, answered with one event line each on `output_fd`.
//
// One thread does everything (the screen model parses on a helper thread of
// its own, see SessionScreen); the terminal is read while a request is
// served (POLL and WAIT take the frames; SCREEN, KEYS, SETTLE, HISTORY and
// RESIZE leave them for the next poll), and with live reading
// (--keep-reading, see TerminalPump) also while the loop waits for a line
// or writes one. A WAIT or a SETTLE blocks the loop: no
// further request line is read until it has been answered (at most 60
// seconds). Request handling works through two small seams (the terminal
// operations and the output of bytes) so that it can be driven against a
// stand-in; run_persistent_session_json wires them to a real terminal
// session and the two descriptors. Prints nothing else: failures are
// returned as WrapperError values for main to report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "session/launch_plan.h"
#include "pty_posix/pty_session.h"
#include "session/request_line.h"
#include "session/screen_requests.h"
#include "session/live_reading.h"
#include "session/session_options.h"
#include "session/session_events.h"
#include "session/wrapper_error.h"

namespace harnex {

// Where event bytes go. write_all returns false when the bytes could not
// all be written (the reader went away, or the descriptor failed).
class EventOutput {
 public:
  virtual ~EventOutput() = default;
  virtual bool write_all(std::string_view bytes) = 0;
};

// write(2) on a descriptor this class does not own. EINTR is retried; a
// descriptor left non-blocking by the controller is waited for with poll.
// A controller that keeps its end open but stops reading holds the write
// up: that wait is unbounded on purpose, as for any writer to a pipe, and
// ends as soon as it reads or closes its end, or `stop_fd` (the termination
// signals' pipe) turns readable, which fails the write.
// With a pump (live reading), the terminal is served while the write waits
// for room (write_fully_pumping).
class FdEventOutput final : public EventOutput {
 public:
  explicit FdEventOutput(int fd, int stop_fd = -1) : fd_(fd), stop_fd_(stop_fd) {}
  bool write_all(std::string_view bytes) override;
  // `pump` (not owned; null for none) must outlive this output or be reset.
  void set_pump(TerminalPump* pump) { pump_ = pump; }

 private:
  int fd_;
  int stop_fd_;
  TerminalPump* pump_ = nullptr;
};

// Collects the pieces of event lines and hands them to the output once per
// line (flush), or earlier when a long poll line fills the buffer, so a
// poll line is never held whole in memory. Errors: ChildWait.
class EventWriter {
 public:
  static constexpr std::size_t buffer_bytes = 65536;

  explicit EventWriter(EventOutput& output) : output_(output) {}
  WrapperResult<void> append(std::string_view piece);
  WrapperResult<void> flush();

 private:
  EventOutput& output_;
  std::string buffer_;
};

// The terminal operations the loop uses (those of PosixPtySession).
class PersistentSessionTerminal {
 public:
  virtual ~PersistentSessionTerminal() = default;
  // Accepts the bytes for the terminal without waiting for the child to
  // read them (PosixPtySession::queue_input).
  virtual pty_posix::PtyResult<void> write_input(std::string_view bytes) = 0;
  // Writes accepted input that the terminal takes now, without waiting.
  virtual void flush_input() {}
  // True once harnex was told to end (a termination signal arrived).
  virtual bool stop_requested() { return false; }
  virtual pty_posix::PtyResult<std::vector<pty_posix::PosixPtyOutputFrame>> drain_output() = 0;
  virtual pty_posix::PtyResult<void> resize(std::uint16_t cols, std::uint16_t rows) = 0;
  virtual pty_posix::PtyResult<pty_posix::PosixPtySessionSnapshot> redacted_snapshot() = 0;
  virtual void close() = 0;
  // For WAIT: up to `timeout` for the terminal to become readable (true) or
  // not (false); once the terminal's output has ended, only a pause.
  virtual pty_posix::PtyResult<bool> wait_readable(std::chrono::milliseconds timeout) = 0;
  // The exit code once the child's exit has been seen (it is then reaped).
  virtual pty_posix::PtyResult<std::optional<std::int32_t>> poll_exit() = 0;
  // The screen requests' operations. A terminal without a model (a stand-in,
  // or the benchmark's setting without one) reads nothing here and has no
  // screen: SCREEN and SETTLE are then refused, KEYS typed in default modes.
  // Reads without taking the frames (they stay for the next POLL).
  virtual pty_posix::PtyResult<void> read_output() { return {}; }
  // Answers to the program's queries, not counted as input.
  virtual pty_posix::PtyResult<void> write_terminal_reply(std::string_view) { return {}; }
  virtual SessionScreen* screen() { return nullptr; }
  // A terminal shared with a person (--share): why a controller's INPUT or
  // KEYS is refused now ("person_typing", "person_has_control"), the count
  // of its accepted input, and the person's and the controllers' input
  // bytes for the screen and history lines. A terminal nobody shares
  // refuses nothing and counts nothing apart.
  virtual std::optional<SessionErrorCode> input_refusal() { return std::nullopt; }
  virtual void controller_typed(std::size_t) {}
  virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> person_and_controller_input() {
    return std::nullopt;
  }
  // Why the session's recording stopped, once it has (its word).
  virtual std::optional<std::string_view> recording_stopped() { return std::nullopt; }
};

class SharedControl;

class PosixSessionTerminal final : public PersistentSessionTerminal {
 public:
  // `stop_fd`: readable once harnex was told to end (-1: never). `screen`
  // (may be null) observes every read of `session` while this terminal
  // lives; both must outlive it.
  explicit PosixSessionTerminal(pty_posix::PosixPtySession& session, int stop_fd = -1,
                                SessionScreen* screen = nullptr);
  ~PosixSessionTerminal() override;
  PosixSessionTerminal(const PosixSessionTerminal&) = delete;
  PosixSessionTerminal& operator=(const PosixSessionTerminal&) = delete;
  pty_posix::PtyResult<void> write_input(std::string_view bytes) override;
  void flush_input() override;
  bool stop_requested() override;
  pty_posix::PtyResult<std::vector<pty_posix::PosixPtyOutputFrame>> drain_output() override;
  pty_posix::PtyResult<void> resize(std::uint16_t cols, std::uint16_t rows) override;
  pty_posix::PtyResult<pty_posix::PosixPtySessionSnapshot> redacted_snapshot() override;
  void close() override;
  pty_posix::PtyResult<bool> wait_readable(std::chrono::milliseconds timeout) override;
  pty_posix::PtyResult<std::optional<std::int32_t>> poll_exit() override;
  pty_posix::PtyResult<void> read_output() override;
  pty_posix::PtyResult<void> write_terminal_reply(std::string_view bytes) override;
  SessionScreen* screen() override { return screen_; }
  std::optional<SessionErrorCode> input_refusal() override;
  void controller_typed(std::size_t bytes) override;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> person_and_controller_input() override;
  std::optional<std::string_view> recording_stopped() override;

  // Shares the terminal through `shared`, which `pump` serves (its
  // companion): a WAIT or SETTLE then waits through the pump, so that the
  // channel is served meanwhile. Both must outlive this terminal.
  void share(SharedControl& shared, TerminalPump& pump) {
    shared_ = &shared;
    pump_ = &pump;
  }

 private:
  pty_posix::PosixPtySession& session_;
  int stop_fd_;
  SessionScreen* screen_;
  SharedControl* shared_ = nullptr;
  TerminalPump* pump_ = nullptr;
};

// Ids whose bytes reached the terminal. No size bound: it lives as long as
// the session, and each id is at most 128 bytes.
using AcceptedInputIds = std::set<std::string, std::less<>>;

// Event writers: one line each, flushed. Errors: Runtime when the snapshot
// fails (nothing is written then), ChildWait when writing fails (a line may
// be left unfinished).
WrapperResult<void> write_persistent_session_error(EventWriter& out, SessionErrorCode code);
WrapperResult<void> write_posix_persistent_session_input(EventWriter& out,
                                                         PersistentSessionTerminal& terminal);
WrapperResult<void> write_posix_persistent_session_resize(EventWriter& out,
                                                          PersistentSessionTerminal& terminal);
WrapperResult<void> write_posix_persistent_session_closed(EventWriter& out,
                                                          PersistentSessionTerminal& terminal);
// Streams head, each frame (encoded one at a time) and tail; flushes once.
WrapperResult<void> write_persistent_session_poll(
    EventWriter& out, const std::vector<pty_posix::PosixPtyOutputFrame>& frames,
    const pty_posix::PosixPtySessionSnapshot& snapshot);

// Longest stretch a WAIT goes without checking for the child's exit. The
// terminal's readiness ends a wait at once, and a child whose exit closes
// the terminal wakes it too; this check catches an exit that leaves the
// terminal open (a background process still holding it), and the exit
// that follows the terminal's end, when its descriptor no longer waits.
inline constexpr auto persistent_wait_exit_check_interval = std::chrono::milliseconds(5);
// Pause before the next write of queued input when the terminal reported
// room it then refused (or a hang-up), so such a terminal cannot spin a wait.
inline constexpr auto persistent_input_retry_interval = std::chrono::milliseconds(5);

// Stopped: a WAIT gave up because harnex was told to end.
enum class RequestOutcome : std::uint8_t { Continue, Closed, Stopped };

// Serves one request line: writes exactly one line (an event or an error),
// or none for a blank line. A malformed request changes nothing but the
// output. An INPUT is answered once its bytes are accepted (queued for a
// child that is not reading yet, up to 1 MiB); one that does not fit gets
// the "persistent_session_write_failed" error line and is not accepted.
// Whatever a request reads from the terminal goes through the terminal's
// screen, whose answers to the program's queries are written back. SCREEN
// reads without taking frames and answers the screen line; KEYS is an
// INPUT of the keys' bytes (same ids; the terminal is read first, so the
// keys follow the modes the program last set); SETTLE reads until the
// screen is quiet, the child exited or its limit passed (see SettleTimer),
// blocking the caller like WAIT. WAIT answers with the very poll line a POLL would write, as soon
// as the terminal has output or the child's exit is seen (at once when
// either already holds), or when its time is up (a poll that found
// nothing, then); it blocks the caller until then. Errors end the loop: Runtime (a terminal operation or snapshot
// failed, an INPUT over the input limit or after the child's exit
// included) and ChildWait (writing failed). A WAIT that sees
// stop_requested() returns Stopped without a line.
WrapperResult<RequestOutcome> serve_persistent_session_request(PersistentSessionTerminal& terminal,
                                                               AcceptedInputIds& accepted_ids,
                                                               const RequestWords& words,
                                                               EventWriter& out);

// Reads request lines from a descriptor this class does not own, through a
// fixed buffer. A line of any length is read to its line feed in bounded
// memory (see request_line.h); a last line without a line feed counts.
class RequestLineReader {
 public:
  static constexpr std::size_t buffer_bytes = 65536;

  // Waits until a descriptor is readable; false gives up (the read then
  // fails with ChildWait).
  using ReadableWait = std::function<bool(int fd)>;

  // Without `wait`, an unbounded poll on the descriptor.
  explicit RequestLineReader(int fd, ReadableWait wait = {})
      : fd_(fd), wait_(std::move(wait)), buffer_(buffer_bytes, '\0') {}
  // The next line's words; nullopt at the end of input. Waiting for the
  // controller's next line is unbounded on purpose: the controller drives
  // the session. Errors: ChildWait for a read failure or a line that is not
  // valid UTF-8.
  WrapperResult<std::optional<RequestWords>> next_line();

 private:
  int fd_;
  ReadableWait wait_;
  std::string buffer_;
  std::size_t begin_ = 0, end_ = 0;
  RequestLineScanner scanner_;
  bool line_started_ = false;
  bool ended_ = false;
};

// Start-up: a backend other than "posix-pty" fails with
// PtyLaunchNotImplemented before anything starts; then the contract check
// (RuntimeContract, unchanged); then the session start (Runtime). Nothing
// is written before the started line. Then requests are served until CLOSE
// (closed line, 0), the end of input (session closed, no line, 0) or the
// first failure (no line for it): Runtime, or ChildWait for a read error, a
// line that is not UTF-8, or an event line that could not be written. Every
// way out ends the child as CLOSE does (PosixPtySession::close). While the
// loop waits for a line it also writes queued input as the child reads it.
// A termination signal ends the loop wherever it waits (for a line, in a
// WAIT, or writing a line to a controller that does not read); harnex then
// ends the child and ends as the signal would (end_for_signal). With
// options.keep_reading the terminal is also read, and the program's queries
// answered, while the loop waits for a line or for room to write one (see
// TerminalPump). With options.record the session is recorded
// (session_recording.h): the file is created before the child starts (Error:
// RecordFile), and MARK requests are answered. With options.share the
// terminal is also shared over the control socket (SharedControl, which
// implies live reading); Error: ChildSpawn when its thread cannot start.
WrapperResult<std::int32_t> run_persistent_session_json(const LaunchPlan& plan, int input_fd,
                                                        int output_fd,
                                                        const SessionOptions& options = {});

}  // namespace harnex
