// Reading the user's window size and following its changes. The signal
// handler only writes one byte to the self-pipe; everything else runs on
// the launching thread.
#include "session/window_size.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#include "session/request_line.h"
#include "session/self_pipe.h"

namespace harnex {

namespace {

// Write end of the window-change self-pipe, -1 while no follower lives.
// The only process-wide state here, as a signal handler can reach nothing
// else; lock-free, hence safe to read in the handler.
std::atomic<int> window_pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void on_window_change(int) {
  const int saved_errno = errno;
  const int fd = window_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = 1;
    (void)::write(fd, &byte, 1);  // a full pipe already holds a wake-up
  }
  errno = saved_errno;
}

std::optional<WindowSize> terminal_size(int fd) {
  winsize size{};
  if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &size) != 0) return std::nullopt;
  if (size.ws_col == 0 || size.ws_row == 0) return std::nullopt;
  return clamp_window_size(size.ws_col, size.ws_row);
}

}  // namespace

WindowSize clamp_window_size(std::uint16_t cols, std::uint16_t rows) {
  return WindowSize{std::clamp(cols, min_resize_dimension, max_resize_columns),
                    std::clamp(rows, min_resize_dimension, max_resize_rows)};
}

std::optional<WindowSize> user_window_size(int input_fd, int output_fd) {
  if (auto size = terminal_size(input_fd)) return size;
  return terminal_size(output_fd);
}

std::optional<WindowSize> start_at_window_size(const LaunchPlan& plan,
                                               pty_posix::PosixPtySessionOptions& options,
                                               int input_fd, int output_fd) {
  if (plan.session.size) return std::nullopt;
  const std::optional<WindowSize> size = user_window_size(input_fd, output_fd);
  if (size) {
    options.cols = size->cols;
    options.rows = size->rows;
  }
  return size;
}

WindowSizeFollower::WindowSizeFollower(int input_fd, int output_fd,
                                       std::optional<WindowSize> applied)
    : input_fd_(input_fd), output_fd_(output_fd), applied_(applied) {
  if (!applied_) return;
  std::optional<SelfPipe> pipe = make_self_pipe();
  if (!pipe) return;
  read_ = std::move(pipe->read_end);
  write_ = std::move(pipe->write_end);
  window_pipe_write.store(write_.get(), std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = on_window_change;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // a blocked read or write elsewhere goes on
  installed_ = ::sigaction(SIGWINCH, &action, &previous_) == 0;
  // A SIGWINCH blocked by whoever started harnex would never arrive.
  sigset_t winch;
  sigset_t previous_mask;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  if (::pthread_sigmask(SIG_UNBLOCK, &winch, &previous_mask) == 0) {
    unblocked_ = sigismember(&previous_mask, SIGWINCH) == 1;
  }
}

WindowSizeFollower::~WindowSizeFollower() {
  if (unblocked_) {
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    ::pthread_sigmask(SIG_BLOCK, &winch, nullptr);
  }
  if (installed_) ::sigaction(SIGWINCH, &previous_, nullptr);
  window_pipe_write.store(-1, std::memory_order_relaxed);
}

std::optional<WindowSize> WindowSizeFollower::changed_size() {
  unsigned char bytes[64];
  while (::read(read_.get(), bytes, sizeof bytes) > 0) {
  }
  const std::optional<WindowSize> size = user_window_size(input_fd_, output_fd_);
  if (!size || size == applied_) return std::nullopt;
  return size;
}

pty_posix::PtyResult<void> WindowSizeFollower::follow(pty_posix::PosixPtySession& session) {
  const std::optional<WindowSize> size = changed_size();
  if (!size) return {};
  RETURN_IF_ERROR(session.resize(size->cols, size->rows));
  applied_ = size;
  return {};
}

std::optional<WindowSize> WindowSizeFollower::take_change() {
  const std::optional<WindowSize> size = changed_size();
  if (size) applied_ = size;
  return size;
}

}  // namespace harnex
