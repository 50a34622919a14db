// Keystroke echo latency of an interactive terminal relay: the bench opens a
// pseudo-terminal (the user's terminal window), runs the relay on it with a
// command that echoes every byte at once (`stty raw -echo; cat`), types one
// key and measures until the key comes back on the relay's output.
//
//   visible_echo_latency <harnex> <reference_relay> [keys]
//
// Compared: harnex's visible launch with the control socket on, the
// reference poll-loop relay, and a tmux client (skipped when tmux is
// absent). Prints the median, 90th percentile and maximum per relay.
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
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Relay {
  pid_t pid = -1;
  int master = -1;
};

std::optional<Relay> start(std::vector<std::string> argv,
                           const std::vector<std::pair<std::string, std::string>>& env) {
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
  return Relay{pid, master};
}

// Reads until `key` shows up or `timeout` passes; true when it did.
bool read_until(int fd, char key, std::chrono::milliseconds timeout, std::string* seen) {
  const auto deadline = Clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    if (seen != nullptr) seen->append(chunk);
    if (chunk.find(key) != std::string_view::npos) return true;
  }
}

void drain(int fd, std::chrono::milliseconds quiet) {
  char buffer[65536];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(quiet.count())) == 1) {
    if (::read(fd, buffer, sizeof buffer) <= 0) return;
  }
}

void stop(Relay& relay) {
  ::kill(relay.pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  int status = 0;
  while (::waitpid(relay.pid, &status, WNOHANG) == 0) {
    drain(relay.master, std::chrono::milliseconds(5));
    if (Clock::now() > deadline) {
      ::kill(relay.pid, SIGKILL);
      ::waitpid(relay.pid, &status, 0);
      break;
    }
  }
  ::close(relay.master);
}

void measure(const char* label, std::vector<std::string> argv,
             const std::vector<std::pair<std::string, std::string>>& env, int keys) {
  auto relay = start(std::move(argv), env);
  if (!relay) {
    std::printf("%-26s could not start\n", label);
    return;
  }
  // Ready once the command's marker comes back.
  std::string seen;
  if (!read_until(relay->master, '@', std::chrono::seconds(10), &seen)) {
    std::printf("%-26s never became ready\n", label);
    stop(*relay);
    return;
  }
  drain(relay->master, std::chrono::milliseconds(200));
  std::vector<double> micros;
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < keys; ++i) {
    const char key = alphabet[static_cast<std::size_t>(i) % alphabet.size()];
    const auto t0 = Clock::now();
    if (::write(relay->master, &key, 1) != 1) break;
    if (!read_until(relay->master, key, std::chrono::seconds(5), nullptr)) {
      std::printf("%-26s lost key %d\n", label, i);
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    drain(relay->master, std::chrono::milliseconds(2));
  }
  stop(*relay);
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * static_cast<double>(micros.size())))];
  };
  std::printf("%-26s keys %4zu  median %8.3f ms  p90 %8.3f ms  max %8.3f ms\n", label, micros.size(),
              at(0.5) / 1000.0, at(0.9) / 1000.0, micros.back() / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: visible_echo_latency <harnex> <reference_relay> [keys]\n");
    return 64;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int keys = argc > 3 ? std::atoi(argv[3]) : 300;
  const std::vector<std::string> echo_command = {"sh", "-c", "stty raw -echo; printf @; exec cat"};

  std::vector<std::string> reference = {argv[2]};
  reference.insert(reference.end(), echo_command.begin(), echo_command.end());
  measure("reference relay", reference, {}, keys);

  const std::string id = "lcs_bench_" + std::to_string(::getpid());
  std::vector<std::string> harnex = {argv[1], "--"};
  harnex.insert(harnex.end(), echo_command.begin(), echo_command.end());
  measure("harnex visible (control)", harnex,
          {{"BRELLIX_VISIBLE_CONTROL", "1"}, {"BRELLIX_VISIBLE_SESSION_ID", id}}, keys);
  ::unlink(("/tmp/brellix-visible-" + id + ".sock").c_str());

  if (std::system("tmux -V >/dev/null 2>&1") == 0) {
    const std::string server = "echo-bench-" + std::to_string(::getpid());
    measure("tmux client",
            {"tmux", "-L", server, "-f", "/dev/null", "new-session", "-x", "80", "-y", "24",
             "stty raw -echo; printf @; exec cat", ";", "set", "-g", "status", "off"},
            {}, keys);
    (void)std::system(("tmux -L " + server + " kill-server >/dev/null 2>&1").c_str());
  } else {
    std::printf("tmux client                not installed\n");
  }
  return 0;
}
