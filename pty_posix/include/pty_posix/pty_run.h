// Blocking conveniences built on PosixPtySession: a one-shot captured run,
// local output forwarding, and the raw-mode guard for the user's terminal.
#pragma once

#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pty_posix/pty_session.h"

namespace pty_posix {

struct PosixPtyRunOptions {
  EnvironmentPairs environment;
  std::vector<std::string> removed_environment;
  std::optional<std::string> input;  // written once right after start
  std::optional<std::chrono::nanoseconds> timeout;
  std::uint64_t max_output_bytes = 16384;
  std::uint16_t cols = default_cols;
  std::uint16_t rows = default_rows;
  // Readable once the run must end (a termination signal's pipe): the run
  // then closes its session and fails (Io, "posix-pty-forward"). -1: never.
  int stop_fd = -1;

  PosixPtyRunOptions with_env(EnvironmentPairs env,
                              std::vector<std::string> removed) &&;
};

struct PosixPtyRunResult {
  std::string output;  // the first max_output_bytes bytes, in order
  std::int32_t exit_code = 0;
  bool truncated = false;
};

// Once a loop has seen the child's exit, the last output may still be in
// flight, or a background process of the child may hold the terminal open:
// the loop drains until the terminal reports its end, but no longer than
// this after the exit was seen.
inline constexpr std::chrono::milliseconds exit_output_window{200};
// Longest pause between passes of the capture and forwarding loops; a pass
// starts as soon as the terminal has output.
inline constexpr std::chrono::milliseconds run_pass_interval{10};

// Receives each batch of frames of a final drain; an error ends it.
using FrameSink = std::function<PtyResult<void>(std::vector<PosixPtyOutputFrame>&)>;

// Drains `session` (whose child has exited) until the terminal reports the
// end of its output or `window` passes, waiting for readability in between,
// and hands every batch to `sink`. A drain error ends it quietly (the exit
// is known; what was read is delivered); only the sink's error is returned.
PtyResult<void> drain_until_output_end(PosixPtySession& session,
                                       std::chrono::milliseconds window,
                                       const FrameSink& sink);

// Runs `command` to completion in a terminal and captures its output: the
// first max_output_bytes bytes, in order (no frame is dropped before the
// capture sees it). After the exit the output is drained until the
// terminal's end or exit_output_window. On timeout (elapsed strictly greater
// than `timeout`) the session is closed and nothing captured is returned.
// On any other error after the start the session is closed as well, so no
// child is left behind.
// Errors: those of start and write_input, Io ("posix-pty-session-read",
// "posix-pty-wait"), UnexpectedWaitStatus, TimedOut ("posix-pty-run").
PtyResult<PosixPtyRunResult> run_posix_pty_command(
    const std::vector<std::string>& command, const PosixPtyRunOptions& options);

// A second descriptor the forwarding loop waits on beside the terminal,
// such as a signal's self-pipe. Whenever it is readable the loop calls
// `on_readable` with the session; the call must consume what made the
// descriptor readable (or the loop wakes at once again). An error it
// returns ends the run like any other error after the start.
struct ForwardWakeup {
  int fd = -1;
  std::function<PtyResult<void>(PosixPtySession&)> on_readable;
};

// Runs `command` in a terminal, copying every byte it prints to
// `output_fd` (standard output unless a caller says otherwise) with write(2)
// until it exits, and returns its exit code. While the terminal can still
// deliver output, the loop also wakes for `wakeup` (when given), within a
// pass interval even during a flood of output. One drain reads at most
// max_buffered_output_bytes, so no frame is ever dropped (a cap of 0 drops
// every frame, by its definition). After the exit the output is drained
// until the terminal's end or exit_output_window. Waiting for a full output
// descriptor is unbounded on purpose: the reader paces the output, as a
// terminal does. Callers ignore SIGPIPE, so a closed output is an error:
// then, as on every error after the start, the session is closed (SIGHUP,
// bounded escalation, reaped) before the error is returned. Once `stop_fd`
// (>= 0) is readable, the run stops within a pass interval, a blocked
// output wait included, and fails the same way (Io, "posix-pty-forward").
// Errors: those of start, Io ("posix-pty-session-read", "posix-pty-wait",
// "posix-pty-forward"), UnexpectedWaitStatus.
// `observer` (not owned; null for none) sees every read, as the session's
// output observer.
PtyResult<std::int32_t> run_posix_pty_local_forward(
    const std::vector<std::string>& command,
    const PosixPtySessionOptions& options, int output_fd = STDOUT_FILENO,
    const ForwardWakeup* wakeup = nullptr, int stop_fd = -1,
    PosixPtyOutputObserver* observer = nullptr);

// Restores the saved terminal attributes of descriptor 0 when destroyed.
class PosixRawTerminalModeGuard {
 public:
  PosixRawTerminalModeGuard(PosixRawTerminalModeGuard&&) noexcept;
  PosixRawTerminalModeGuard& operator=(PosixRawTerminalModeGuard&&) = delete;
  PosixRawTerminalModeGuard(const PosixRawTerminalModeGuard&) = delete;
  ~PosixRawTerminalModeGuard();

  const termios& saved() const { return saved_; }

 private:
  friend PtyResult<std::optional<PosixRawTerminalModeGuard>>
  enable_posix_raw_terminal_mode_for_stdin();
  explicit PosixRawTerminalModeGuard(const termios& saved);

  termios saved_;
  int fd_ = 0;
  bool restore_ = true;
};

// Absent when standard input is not a terminal. Errors: Io ("posix-raw-mode").
PtyResult<std::optional<PosixRawTerminalModeGuard>>
enable_posix_raw_terminal_mode_for_stdin();

}  // namespace pty_posix
