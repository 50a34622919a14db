// The blocking conveniences over PosixPtySession: one-shot capture, local
// forwarding, and the raw-mode guard. Each call owns its session from start
// to return and runs in the calling thread; nothing here prints except the
// forwarding of the child's own bytes.
#include "pty_posix/pty_run.h"

#include "pty_posix/fd_io.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

namespace pty_posix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view label_run = "posix-pty-run";
constexpr std::string_view label_forward = "posix-pty-forward";
constexpr std::string_view label_raw_mode = "posix-raw-mode";
constexpr std::string_view label_read = "posix-pty-session-read";
// A run ended by its stop descriptor; its caller knows why.
constexpr std::string_view label_stopped = "posix-pty-forward";

PosixPtyError error(PosixPtyErrorKind kind, std::string_view label) {
  return PosixPtyError{kind, label};
}

// Appends frames to the capture: the first `limit` bytes, in order.
struct Capture {
  std::uint64_t limit;
  std::string output;
  bool truncated = false;

  void add(const std::vector<PosixPtyOutputFrame>& frames) {
    for (const auto& frame : frames) {
      const std::uint64_t room = limit > output.size() ? limit - output.size() : 0;
      if (room > 0) {
        const std::uint64_t take = std::min<std::uint64_t>(room, frame.bytes.size());
        output.append(frame.bytes, 0, static_cast<std::size_t>(take));
        if (frame.bytes.size() > room) truncated = true;
      } else if (!frame.bytes.empty()) {
        truncated = true;
      }
    }
  }
};

// Writes every frame completely; a full descriptor is waited for without a
// time limit, since its reader paces the output, unless `stop_fd` turns
// readable.
PtyResult<void> forward_frames(int fd, const std::vector<PosixPtyOutputFrame>& frames,
                               int stop_fd) {
  for (const auto& frame : frames) {
    if (!write_fully(fd, frame.bytes, stop_fd)) {
      return pty_core::fail(error(PosixPtyErrorKind::Io, label_forward));
    }
  }
  return {};
}

// Decides when a loop polls the child's exit: on every pass that read
// nothing, and at least every run_pass_interval while output keeps coming,
// so a flood pays no wait call per read and an exit is still seen within a
// pass interval even when a background process keeps writing.
class ExitPollPacer {
 public:
  bool due(bool read_something) {
    const auto now = Clock::now();
    if (read_something && now - last_ < run_pass_interval) return false;
    last_ = now;
    return true;
  }

 private:
  Clock::time_point last_ = Clock::now();
};

// Waits before the next pass of a run loop. While the terminal can still
// deliver output, that is a wait for readability bounded by the pass
// interval. Once the terminal has reported its end, polling it would return
// at once forever, and the child is normally a few microseconds from being
// reapable: the pauses then start at 100 microseconds and double up to the
// pass interval, so a finished child is reaped at once while a child that
// closed its terminal but runs on costs one wake-up per pass interval.
class PassWaiter {
 public:
  // With a wake-up, its descriptor is waited for beside the terminal and
  // served as soon as it is readable.
  PtyResult<bool> wait(PosixPtySession& session, const ForwardWakeup* wakeup = nullptr) {
    if (!session.output_ended() && wakeup != nullptr && wakeup->fd >= 0) {
      return wait_with_wakeup(session, *wakeup);
    }
    if (!session.output_ended()) return session.wait_readable(run_pass_interval);
    std::this_thread::sleep_for(ended_pause_);
    ended_pause_ = std::min<std::chrono::microseconds>(ended_pause_ * 2, run_pass_interval);
    return false;
  }

 private:
  static PtyResult<bool> wait_with_wakeup(PosixPtySession& session, const ForwardWakeup& wakeup) {
    std::array<pollfd, 2> fds{pollfd{session.master_fd(), POLLIN, 0}, pollfd{wakeup.fd, POLLIN, 0}};
    const int ready =
        ::poll(fds.data(), fds.size(), static_cast<int>(run_pass_interval.count()));
    if (ready < 0) {
      if (errno == EINTR) return false;
      return pty_core::fail(error(PosixPtyErrorKind::Io, label_read));
    }
    if (ready == 0) return false;
    if ((fds[0].revents & POLLNVAL) != 0) {
      return pty_core::fail(error(PosixPtyErrorKind::Io, label_read));
    }
    if (fds[1].revents != 0) RETURN_IF_ERROR(wakeup.on_readable(session));
    return fds[0].revents != 0;
  }

  std::chrono::microseconds ended_pause_{100};
};

// Closes the session (SIGHUP, bounded escalation, reap) and hands `e` on.
template <typename T>
PtyResult<T> close_and_fail(PosixPtySession& session, const PosixPtyError& e) {
  session.close();
  return pty_core::fail(e);
}

}  // namespace

PosixPtyRunOptions PosixPtyRunOptions::with_env(EnvironmentPairs env,
                                                std::vector<std::string> removed) && {
  environment = std::move(env);
  removed_environment = std::move(removed);
  return std::move(*this);
}

PtyResult<void> drain_until_output_end(PosixPtySession& session,
                                       std::chrono::milliseconds window,
                                       const FrameSink& sink) {
  const auto deadline = Clock::now() + window;
  for (;;) {
    auto frames = session.drain_output();
    if (!frames) return {};
    RETURN_IF_ERROR(sink(*frames));
    if (session.output_ended()) return {};
    const auto now = Clock::now();
    if (now >= deadline) return {};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (auto waited = session.wait_readable(std::min(left, run_pass_interval)); !waited) {
      return {};  // a failing wait ends the final drain like a failing read
    }
  }
}

PtyResult<PosixPtyRunResult> run_posix_pty_command(const std::vector<std::string>& command,
                                                   const PosixPtyRunOptions& options) {
  PosixPtySessionOptions session_options;
  session_options.environment = options.environment;
  session_options.removed_environment = options.removed_environment;
  session_options.max_buffered_output_bytes = default_max_buffered_output_bytes;
  session_options.read_chunk_bytes = default_read_chunk_bytes;
  session_options.max_input_bytes = default_max_input_bytes;
  // A drain never reads more than the cap, so no frame is dropped before the
  // capture has taken its first bytes.
  session_options.max_drain_bytes = default_max_buffered_output_bytes;
  session_options.cols = options.cols;
  session_options.rows = options.rows;
  ASSIGN_OR_RETURN(PosixPtySession session, start_posix_pty_session(command, session_options));

  if (options.input) {
    if (auto written = session.write_input(*options.input); !written) {
      return close_and_fail<PosixPtyRunResult>(session, written.error());
    }
  }
  const auto started = Clock::now();
  Capture capture{options.max_output_bytes, {}, false};
  PassWaiter waiter;
  for (;;) {
    auto frames = session.drain_output();
    if (!frames) return close_and_fail<PosixPtyRunResult>(session, frames.error());
    capture.add(*frames);

    auto exit = session.poll_exit();
    if (!exit) return close_and_fail<PosixPtyRunResult>(session, exit.error());
    if (*exit) {
      auto last = drain_until_output_end(session, exit_output_window,
                                         [&](std::vector<PosixPtyOutputFrame>& batch) {
                                           capture.add(batch);
                                           return PtyResult<void>();
                                         });
      (void)last;  // the capture sink never fails
      return PosixPtyRunResult{std::move(capture.output), **exit, capture.truncated};
    }
    if (readable_now(options.stop_fd)) {
      return close_and_fail<PosixPtyRunResult>(session, error(PosixPtyErrorKind::Io, label_stopped));
    }
    if (options.timeout && Clock::now() - started > *options.timeout) {
      session.close();
      return pty_core::fail(error(PosixPtyErrorKind::TimedOut, label_run));
    }
    if (auto waited = waiter.wait(session); !waited) {
      return close_and_fail<PosixPtyRunResult>(session, waited.error());
    }
  }
}

PtyResult<std::int32_t> run_posix_pty_local_forward(const std::vector<std::string>& command,
                                                    const PosixPtySessionOptions& options,
                                                    int output_fd,
                                                    const ForwardWakeup* wakeup, int stop_fd,
                                                    PosixPtyOutputObserver* observer) {
  PosixPtySessionOptions session_options = options;
  if (session_options.max_buffered_output_bytes > 0) {
    session_options.max_drain_bytes = session_options.max_buffered_output_bytes;
  }
  ASSIGN_OR_RETURN(PosixPtySession session, start_posix_pty_session(command, session_options));
  session.set_output_observer(observer);

  ExitPollPacer pacer;
  PassWaiter waiter;
  for (;;) {
    auto frames = session.drain_output();
    if (!frames) return close_and_fail<std::int32_t>(session, frames.error());
    if (auto sent = forward_frames(output_fd, *frames, stop_fd); !sent) {
      return close_and_fail<std::int32_t>(session, sent.error());
    }
    if (!pacer.due(!frames->empty() && !session.output_ended())) continue;
    if (readable_now(stop_fd)) {
      return close_and_fail<std::int32_t>(session, error(PosixPtyErrorKind::Io, label_stopped));
    }
    auto exit = session.poll_exit();
    if (!exit) return close_and_fail<std::int32_t>(session, exit.error());
    if (*exit) {
      auto last = drain_until_output_end(session, exit_output_window,
                                         [&](std::vector<PosixPtyOutputFrame>& batch) {
                                           return forward_frames(output_fd, batch, stop_fd);
                                         });
      if (!last) return pty_core::fail(last.error());
      return **exit;
    }
    if (auto waited = waiter.wait(session, wakeup); !waited) {
      return close_and_fail<std::int32_t>(session, waited.error());
    }
  }
}

PosixRawTerminalModeGuard::PosixRawTerminalModeGuard(const termios& saved)
    : saved_(saved), fd_(STDIN_FILENO), restore_(true) {}

PosixRawTerminalModeGuard::PosixRawTerminalModeGuard(PosixRawTerminalModeGuard&& other) noexcept
    : saved_(other.saved_), fd_(other.fd_), restore_(std::exchange(other.restore_, false)) {}

PosixRawTerminalModeGuard::~PosixRawTerminalModeGuard() {
  if (restore_) (void)::tcsetattr(fd_, TCSANOW, &saved_);
}

PtyResult<std::optional<PosixRawTerminalModeGuard>> enable_posix_raw_terminal_mode_for_stdin() {
  if (::isatty(STDIN_FILENO) != 1) return std::optional<PosixRawTerminalModeGuard>();
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
    return pty_core::fail(error(PosixPtyErrorKind::Io, label_raw_mode));
  }
  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | INPCK | ISTRIP | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_cflag |= static_cast<tcflag_t>(CS8);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    return pty_core::fail(error(PosixPtyErrorKind::Io, label_raw_mode));
  }
  return std::optional<PosixRawTerminalModeGuard>(PosixRawTerminalModeGuard(saved));
}

}  // namespace pty_posix
