// The user's window size: which terminal reports it, the limits, and
// following window changes onto a real child terminal.
#include "session/window_size.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pty_posix/unique_fd.h"
#include "test_support.h"

namespace harnex {
namespace {

using namespace std::chrono_literals;
using pty_posix::UniqueFd;

// A terminal standing in for the user's window, or a pipe (no terminal).
struct Endpoint {
  UniqueFd near;  // what harnex would hold: the terminal's slave, or a pipe end
  UniqueFd far;   // the window's master, or the pipe's other end
};

Endpoint window(unsigned short cols, unsigned short rows) {
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  return {UniqueFd(slave), UniqueFd(master)};
}

Endpoint pipe_endpoint() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe(fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_window(const Endpoint& w, unsigned short cols, unsigned short rows) {
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  ASSERT_EQ(::ioctl(w.far.get(), TIOCSWINSZ, &size), 0);
}

std::optional<WindowSize> terminal_size(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return std::nullopt;
  return WindowSize{size.ws_col, size.ws_row};
}

TEST(WindowSize, ClampsToTheResizeLimits) {
  struct Case {
    std::uint16_t cols, rows;
    WindowSize expected;
  };
  const Case cases[] = {
      {1, 1, {2, 2}},       {2, 2, {2, 2}},         {80, 24, {80, 24}},
      {500, 200, {500, 200}}, {501, 201, {500, 200}}, {65535, 65535, {500, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    EXPECT_EQ(clamp_window_size(c.cols, c.rows), c.expected);
  }
}

TEST(WindowSize, ComesFromStandardInputThenStandardOutput) {
  struct Side {
    bool terminal;
    unsigned short cols, rows;
  };
  struct Case {
    const char* name;
    Side input, output;
    std::optional<WindowSize> expected;
  };
  const Case cases[] = {
      {"input's terminal first", {true, 120, 40}, {true, 90, 30}, WindowSize{120, 40}},
      {"input reports nothing", {true, 0, 0}, {true, 90, 30}, WindowSize{90, 30}},
      {"input is a pipe", {false, 0, 0}, {true, 90, 30}, WindowSize{90, 30}},
      {"no terminal", {false, 0, 0}, {false, 0, 0}, std::nullopt},
      {"nothing reported", {true, 0, 0}, {true, 0, 0}, std::nullopt},
      {"one by one", {true, 1, 1}, {false, 0, 0}, WindowSize{2, 2}},
      {"huge", {true, 600, 300}, {false, 0, 0}, WindowSize{500, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto make = [](const Side& s) {
      return s.terminal ? window(s.cols, s.rows) : pipe_endpoint();
    };
    const Endpoint in = make(c.input);
    const Endpoint out = make(c.output);
    EXPECT_EQ(user_window_size(in.near.get(), out.near.get()), c.expected);
  }
}

bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// The child's terminal follows the window: the last size of a burst of a
// thousand changes, a controller's resize until the window really changes,
// nothing for a window that reports no size, and no harm once the child
// has exited.
TEST(WindowSizeFollower, AppliesEachRealWindowChangeToTheChildsTerminal) {
  const Endpoint user = window(120, 40);
  pty_posix::PosixPtySessionOptions options;
  options.cols = 120;
  options.rows = 40;
  auto session = pty_posix::start_posix_pty_session({TEST_CHILD_PATH, "sleep", "20000"}, options);
  ASSERT_TRUE(session);
  const int child_terminal = session->master_fd();
  // No size at the start: nothing to follow, no handler.
  EXPECT_EQ(WindowSizeFollower(user.near.get(), -1, std::nullopt).fd(), -1);
  {
    WindowSizeFollower follower(user.near.get(), -1, WindowSize{120, 40});
    ASSERT_GE(follower.fd(), 0);
    EXPECT_FALSE(readable(follower.fd(), 0ms));

    for (int i = 0; i < 1000; ++i) {
      set_window(user, static_cast<unsigned short>(50 + i % 400),
                 static_cast<unsigned short>(10 + i % 150));
      ASSERT_EQ(::raise(SIGWINCH), 0);
    }
    ASSERT_TRUE(readable(follower.fd(), 5000ms));
    ASSERT_TRUE(follower.follow(*session));
    EXPECT_FALSE(readable(follower.fd(), 0ms));  // every wake-up consumed
    EXPECT_EQ(terminal_size(child_terminal), (WindowSize{50 + 999 % 400, 10 + 999 % 150}));

    // A controller's resize stays through a SIGWINCH without a change...
    ASSERT_TRUE(session->resize(100, 35));
    ASSERT_EQ(::raise(SIGWINCH), 0);
    ASSERT_TRUE(readable(follower.fd(), 5000ms));
    ASSERT_TRUE(follower.follow(*session));
    EXPECT_EQ(terminal_size(child_terminal), (WindowSize{100, 35}));
    // ...until the window changes.
    set_window(user, 70, 25);
    ASSERT_EQ(::raise(SIGWINCH), 0);
    ASSERT_TRUE(readable(follower.fd(), 5000ms));
    ASSERT_TRUE(follower.follow(*session));
    EXPECT_EQ(terminal_size(child_terminal), (WindowSize{70, 25}));

    set_window(user, 0, 0);
    ASSERT_EQ(::raise(SIGWINCH), 0);
    ASSERT_TRUE(follower.follow(*session));
    EXPECT_EQ(terminal_size(child_terminal), (WindowSize{70, 25}));

    ::kill(session->child_pid(), SIGKILL);
    ASSERT_TRUE(test_support::eventually([&] {
      const auto exit = session->poll_exit();
      return exit && exit->has_value();
    }));
    set_window(user, 60, 20);
    ASSERT_EQ(::raise(SIGWINCH), 0);
    EXPECT_TRUE(follower.follow(*session));
  }
  // Without a follower the signal has its previous disposition again.
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGWINCH, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  session->close();
}

}  // namespace
}  // namespace harnex
