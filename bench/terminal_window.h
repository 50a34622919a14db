// For the bench programs that play the user's terminal window: a program
// started on a new pseudo-terminal of 80 by 24 as its controlling terminal,
// the bench holding the window's master side.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct WindowProgram {
  pid_t pid = -1;
  int master = -1;
};

// Starts `argv` (looked up on PATH) with `env` set and BRELLIX_ACTIVE and
// TMUX removed, on a new terminal window of 80 by 24.
inline std::optional<WindowProgram> start_on_window(
    std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& env) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return std::nullopt;
  const std::string name = ::ptsname(master);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int tty = ::open(name.c_str(), O_RDWR);
    if (tty < 0) ::_exit(126);
#ifdef TIOCSCTTY
    ::ioctl(tty, TIOCSCTTY, 0);
#endif
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    ::ioctl(tty, TIOCSWINSZ, &ws);
    ::dup2(tty, 0);
    ::dup2(tty, 1);
    ::dup2(tty, 2);
    ::close(tty);
    ::close(master);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::unsetenv("BRELLIX_ACTIVE");
    ::unsetenv("TMUX");
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return WindowProgram{pid, master};
}

}  // namespace bench
