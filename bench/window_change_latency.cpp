// Window change to the command's own SIGWINCH: the bench opens a
// pseudo-terminal (the user's terminal window), runs a relay on it with a
// reporter command inside, changes the window's size (TIOCSWINSZ on the
// window, which signals the relay as a terminal emulator's resize does) and
// measures until the reporter's line "<rows> <cols>" for the new size comes
// back on the window. The reporter is this program (`--report`): on each
// SIGWINCH it prints its terminal's size.
//
//   window_change_latency <harnex> [changes]
//
// Compared: the reporter straight on the window (no relay: the floor),
// harnex's plain launch, harnex with the control channel on, and an
// attached tmux client (skipped when tmux is absent). Every figure includes
// the reporter's line travelling back through the relay. Each change uses a
// size not used before, so a redrawn older line never counts. Prints the
// median, 99th percentile and maximum per way, and how many changes were
// lost (a lost change is a fault).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "terminal_window.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t window_changed = 0;
void on_window_change(int) { window_changed = 1; }

// The reporter: "ready", then "<rows> <cols>" after every SIGWINCH.
int report() {
  struct sigaction action {};
  action.sa_handler = on_window_change;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGWINCH, &action, nullptr);
  sigset_t winch;
  sigset_t waiting;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  ::sigprocmask(SIG_BLOCK, &winch, &waiting);
  sigdelset(&waiting, SIGWINCH);
  if (::write(1, "ready\n", 6) != 6) return 1;
  for (;;) {
    ::sigsuspend(&waiting);
    if (window_changed == 0) continue;
    window_changed = 0;
    winsize size{};
    if (::ioctl(1, TIOCGWINSZ, &size) != 0) return 1;
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%u %u\n", size.ws_row, size.ws_col);
    if (::write(1, line, static_cast<std::size_t>(n)) != n) return 1;
  }
}

using Relay = bench::WindowProgram;


// Reads until `text` shows up or `timeout` passes; true when it did.
bool read_until(int fd, const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string seen;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (seen.find(text) != std::string::npos) return true;
  }
}

void stop(Relay& relay) {
  ::close(relay.master);  // hangs up the relay, as closing the window does
  ::kill(relay.pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  int status = 0;
  while (::waitpid(relay.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(relay.pid, SIGKILL);
      ::waitpid(relay.pid, &status, 0);
      break;
    }
    ::poll(nullptr, 0, 5);
  }
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void measure(const char* label, std::vector<std::string> argv,
             const std::vector<std::pair<std::string, std::string>>& env, int changes) {
  auto relay = bench::start_on_window(std::move(argv), env);
  if (!relay) {
    std::printf("   %-30s could not start\n", label);
    return;
  }
  if (!read_until(relay->master, "ready", std::chrono::seconds(10))) {
    std::printf("   %-30s never became ready\n", label);
    stop(*relay);
    return;
  }
  std::vector<double> micros;
  int lost = 0;
  for (int i = 0; i < changes; ++i) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(100 + i % 300);
    size.ws_row = static_cast<unsigned short>(30 + i / 300 % 60);
    // Columns always have three digits and rows two, so no other size's
    // line holds this one.
    const std::string expected = std::to_string(size.ws_row) + " " + std::to_string(size.ws_col);
    const auto t0 = Clock::now();
    if (::ioctl(relay->master, TIOCSWINSZ, &size) != 0) break;
    if (!read_until(relay->master, expected, std::chrono::seconds(2))) {
      ++lost;
      continue;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  stop(*relay);
  if (micros.empty()) {
    std::printf("   %-30s no change arrived (%d lost)\n", label, lost);
    return;
  }
  std::printf("   %-30s %10.3f %10.3f %10.3f   %d of %d%s\n", label, percentile(micros, 0.5) / 1000,
              percentile(micros, 0.99) / 1000, percentile(micros, 1.0) / 1000,
              static_cast<int>(micros.size()), changes, lost > 0 ? "   !!! CHANGES LOST" : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--report") == 0) return report();
  if (argc < 2) {
    std::fputs("usage: window_change_latency <harnex> [changes]\n", stderr);
    return 64;
  }
  const std::string self = argv[0][0] == '/' ? argv[0] : std::string(::getcwd(nullptr, 0)) + "/" + argv[0];
  const std::string harnex = argv[1];
  const int changes = argc > 2 ? std::atoi(argv[2]) : 300;
  const std::string id = "lcs_bench_winch_" + std::to_string(::getpid());

  std::printf("Window change to the command's SIGWINCH and its size line back, %d changes\n", changes);
  std::printf("   %-30s %10s %10s %10s   %s\n", "way", "median ms", "p99 ms", "max ms", "arrived");
  measure("reporter on the window", {self, "--report"}, {}, changes);
  measure("harnex -- (plain)", {harnex, "--", self, "--report"}, {}, changes);
  measure("harnex -- (control channel)", {harnex, "--", self, "--report"},
          {{"BRELLIX_VISIBLE_CONTROL", "1"}, {"BRELLIX_VISIBLE_SESSION_ID", id}}, changes);
  ::unlink(("/tmp/brellix-visible-" + id + ".sock").c_str());
  if (std::system("tmux -V >/dev/null 2>&1") == 0) {
    const std::string server = "harnex-bench-winch-" + std::to_string(::getpid());
    measure("tmux attached client",
            // Without its status line, the pane is the whole window.
            {"tmux", "-L", server, "-f", "/dev/null", "new-session", self + " --report", ";", "set",
             "-g", "status", "off"},
            {{"TERM", "xterm-256color"}}, changes);
    (void)std::system(("tmux -L " + server + " kill-server >/dev/null 2>&1").c_str());
  } else {
    std::printf("   %-30s skipped: tmux is not installed\n", "tmux attached client");
  }
  return 0;
}
