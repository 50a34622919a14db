// The size of the user's terminal window for the interactive launch: the
// size the child starts at, and following every window change (SIGWINCH)
// afterwards. Used only by the interactive launch; every hidden terminal
// (persistent session, read-only capture) keeps its fixed size. Prints
// nothing.
#pragma once

#include <signal.h>

#include <cstdint>
#include <optional>

#include "session/launch_plan.h"
#include "pty_posix/pty_session.h"
#include "pty_posix/unique_fd.h"

namespace harnex {

struct WindowSize {
  std::uint16_t cols = pty_posix::default_cols;
  std::uint16_t rows = pty_posix::default_rows;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// `cols` and `rows` brought into the range a RESIZE request accepts (2 to
// 500 columns, 2 to 200 rows).
WindowSize clamp_window_size(std::uint16_t cols, std::uint16_t rows);

// The window size standard input's terminal reports, or, when standard
// input is no terminal or reports 0 by 0 (nothing), the one standard
// output's terminal reports; clamped. Nothing when neither reports a size.
std::optional<WindowSize> user_window_size(int input_fd, int output_fd);

// For the interactive launch: unless the plan names a size, the child's
// terminal starts at the user's window size (set in `options`), which is
// returned; without a window, `options` keeps 80 by 24.
std::optional<WindowSize> start_at_window_size(const LaunchPlan& plan,
                                               pty_posix::PosixPtySessionOptions& options,
                                               int input_fd, int output_fd);

// While it lives, a window change only writes a byte into a pipe (the
// signal handler does nothing else); the launch's loop polls fd() and calls
// follow(), which resizes the child's terminal to the window's new size.
// Only a real change of the window's size is applied: a SIGWINCH that
// reports the size already applied from the window leaves the child's
// terminal alone, so a controller's RESIZE lasts until the window itself
// changes. Without a pipe (creation failed) fd() is -1 and the child keeps
// its size. One instance at a time; the launching thread owns it.
class WindowSizeFollower {
 public:
  // `applied`: the window size the child's terminal started at. Without
  // one (no terminal reported a size at the start) nothing is followed:
  // no pipe, no handler, and fd() is -1.
  WindowSizeFollower(int input_fd, int output_fd, std::optional<WindowSize> applied);
  WindowSizeFollower(const WindowSizeFollower&) = delete;
  WindowSizeFollower& operator=(const WindowSizeFollower&) = delete;
  // Restores SIGWINCH's previous disposition and signal mask.
  ~WindowSizeFollower();

  int fd() const { return read_.get(); }

  // Consumes the pending wake-ups, then reads the window's size once and
  // applies it if it changed: however many changes came in a burst, the
  // child ends at the last size. A window that reports no size changes
  // nothing. Errors: those of PosixPtySession::resize.
  pty_posix::PtyResult<void> follow(pty_posix::PosixPtySession& session);
  // The same without a terminal to resize: the window's new size when it
  // changed (it then counts as applied), nothing otherwise.
  std::optional<WindowSize> take_change();

 private:
  std::optional<WindowSize> changed_size();

 public:

 private:
  int input_fd_;
  int output_fd_;
  std::optional<WindowSize> applied_;
  pty_posix::UniqueFd read_;
  pty_posix::UniqueFd write_;
  struct sigaction previous_ {};
  bool installed_ = false;
  bool unblocked_ = false;
};

}  // namespace harnex
