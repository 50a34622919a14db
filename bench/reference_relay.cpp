// The yardstick for terminal runs: the least a relay must do to run a command
// in a pseudo-terminal and show it. It starts the command on a new terminal
// (forkpty), then one poll loop copies the terminal's output to standard
// output and standard input to the terminal, with no pause and no buffering
// beyond one read. When the terminal reports its end (EIO on Linux, or end of
// file) the child is reaped and the relay exits with its status: the exit
// code, 128 + the signal number, or 127 when the program cannot be run.
//
// Usage: reference_relay [--] command [arguments...]
//
// When standard input is a terminal, its size is given to the new terminal
// and it is put into raw mode for the run (restored on exit), so keystrokes
// reach the child one by one; otherwise the new terminal is 80 by 24 and
// standard input is copied as it comes. End of standard input stops that
// direction only. The wait for the terminal's end is unbounded on purpose: a
// background process that keeps the terminal open keeps the relay running,
// as it would an interactive terminal.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t chunk_bytes = 65536;
constexpr int exec_failed_status = 127;

// Restores standard input's terminal mode when the run ends.
class RawModeGuard {
 public:
  RawModeGuard() {
    if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawModeGuard() {
    if (active_) (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawModeGuard(const RawModeGuard&) = delete;
  RawModeGuard& operator=(const RawModeGuard&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// Writes all of `size` bytes to a descriptor, waiting while it is full.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    return false;
  }
  return true;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

int usage() {
  std::fputs("usage: reference_relay [--] command [arguments...]\n", stderr);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  const int first = (argc > 1 && std::strcmp(argv[1], "--") == 0) ? 2 : 1;
  if (argc <= first) return usage();

  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  if (::isatty(STDIN_FILENO) == 1) {
    winsize parent{};
    if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &parent) == 0 && parent.ws_col > 0) size = parent;
  }

  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) {
    std::perror("reference_relay: forkpty");
    return 69;
  }
  if (child == 0) {
    ::execvp(argv[first], argv + first);
    ::_exit(exec_failed_status);
  }
  (void)::fcntl(master, F_SETFD, FD_CLOEXEC);
  (void)::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

  RawModeGuard raw_mode;
  std::vector<char> buffer(chunk_bytes);
  std::string to_child;  // standard input read but not yet taken by the terminal
  bool input_open = true;
  bool output_open = true;

  while (output_open) {
    pollfd fds[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (!to_child.empty()) fds[0].events |= POLLOUT;
    const nfds_t count = (input_open && to_child.empty()) ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(master, buffer.data(), buffer.size());
      if (n > 0) {
        if (!write_all(STDOUT_FILENO, buffer.data(), static_cast<std::size_t>(n))) break;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        output_open = false;  // EIO: every slave descriptor is closed
      }
    }
    if ((fds[0].revents & POLLOUT) && !to_child.empty()) {
      const ssize_t n = ::write(master, to_child.data(), to_child.size());
      if (n > 0) to_child.erase(0, static_cast<std::size_t>(n));
    }
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (n > 0) {
        to_child.assign(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        input_open = false;
      }
    }
  }

  ::close(master);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 70;
  }
  return decode_status(status);
}
