// Blocking conveniences built on PosixPtySession: a one-shot captured run,
// local output forwarding, and the raw-mode guard for the user's terminal.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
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

  PosixPtyRunOptions with_env(EnvironmentPairs env,
                              std::vector<std::string> removed) &&;
};

struct PosixPtyRunResult {
  std::string output;  // the first max_output_bytes bytes, in order
  std::int32_t exit_code = 0;
  bool truncated = false;
};

// Runs `command` to completion in a terminal and captures its output.
// Errors: those of start and write_input, Io ("posix-pty-session-read",
// "posix-pty-wait"), UnexpectedWaitStatus, TimedOut ("posix-pty-run").
PtyResult<PosixPtyRunResult> run_posix_pty_command(
    const std::vector<std::string>& command, const PosixPtyRunOptions& options);

// Runs `command` in a terminal, copying every byte it prints to standard
// output until it exits; returns its exit code. Errors: those of start,
// Io ("posix-pty-session-read", "posix-pty-wait", "posix-pty-forward"),
// UnexpectedWaitStatus.
PtyResult<std::int32_t> run_posix_pty_local_forward(
    const std::vector<std::string>& command,
    const PosixPtySessionOptions& options);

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
