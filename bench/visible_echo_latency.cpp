// Keystroke echo latency of an interactive terminal relay: the bench opens a
// pseudo-terminal (the user's terminal window), runs the relay on it with a
// command that echoes every byte at once (`stty raw -echo; cat`), types one
// key and measures until the key comes back on the relay's output.
//
//   visible_echo_latency <harnex> <reference_relay> [keys]
//
// Compared: harnex's visible launch with the control socket on, the
// reference poll-loop relay, and two ways through tmux (both skipped when
// tmux is absent):
//   - "tmux attached client": an ordinary tmux client on the terminal opened
//     here, the same measurement as for the relays (key into the client's
//     terminal, echo back on it, after tmux has redrawn it);
//   - "tmux control mode": a control client (`tmux -C`, the line protocol a
//     program uses to drive tmux) on pipes; the key is typed with
//     `send-keys -l <key>` and the echo is the `%output` notification that
//     carries it. This is the round trip a program driving tmux sees.
// Prints the median, 90th percentile and maximum per way.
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
#include <string_view>
#include <utility>
#include <vector>

#include "terminal_window.h"

namespace {

using Clock = std::chrono::steady_clock;

using Relay = bench::WindowProgram;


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

void report(const char* label, std::vector<double> micros);

void measure(const char* label, std::vector<std::string> argv,
             const std::vector<std::pair<std::string, std::string>>& env, int keys) {
  auto relay = bench::start_on_window(std::move(argv), env);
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
  report(label, std::move(micros));
}

// The data of a `%output %<pane> <data>` line; nullopt for other lines.
std::optional<std::string_view> tmux_output(std::string_view line) {
  constexpr std::string_view prefix = "%output %";
  if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
  const auto space = line.find(' ', prefix.size());
  if (space == std::string_view::npos) return std::string_view{};
  return line.substr(space + 1);
}

// A tmux control client on two pipes, reading its notifications by line.
class TmuxControl {
 public:
  TmuxControl(std::string server, const std::string& command) : server_(std::move(server)) {
    int to_tmux[2];
    int from_tmux[2];
    if (::pipe(to_tmux) != 0) return;
    if (::pipe(from_tmux) != 0) {
      ::close(to_tmux[0]);
      ::close(to_tmux[1]);
      return;
    }
    std::vector<std::string> argv = {"tmux", "-L", server_, "-f", "/dev/null", "-C", "new-session",
                                     "-x", "80", "-y", "24", command};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_tmux[0], 0);
      ::dup2(from_tmux[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::close(to_tmux[0]);
      ::close(to_tmux[1]);
      ::close(from_tmux[0]);
      ::close(from_tmux[1]);
      ::unsetenv("TMUX");
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(to_tmux[0]);
    ::close(from_tmux[1]);
    in_ = to_tmux[1];
    out_ = from_tmux[0];
  }
  TmuxControl(const TmuxControl&) = delete;
  TmuxControl& operator=(const TmuxControl&) = delete;

  // Kills the server, reaps the client (bounded) and removes the socket
  // file, which the server leaves behind.
  ~TmuxControl() {
    std::string socket_path;
    if (in_ >= 0 && send("display-message -p '#{socket_path}'")) {
      std::string line;
      while (next_line(std::chrono::seconds(2), &line) && line.rfind("%end", 0) != 0 &&
             line.rfind("%error", 0) != 0) {
        if (!line.empty() && line[0] == '/') socket_path = line;
      }
      (void)send("kill-server");
    }
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      const auto deadline = Clock::now() + std::chrono::seconds(3);
      int status = 0;
      std::string line;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (!next_line(std::chrono::milliseconds(5), &line) && Clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
      }
    }
    if (out_ >= 0) ::close(out_);
    (void)std::system(("tmux -L " + server_ + " kill-server >/dev/null 2>&1").c_str());
    if (!socket_path.empty()) ::unlink(socket_path.c_str());
  }

  bool started() const { return in_ >= 0; }

  bool send(const std::string& command) {
    const std::string line = command + "\n";
    return ::write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  // The next line (without its line feed), waiting at most `timeout`.
  bool next_line(std::chrono::milliseconds timeout, std::string* line) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        line->assign(buffer_, 0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() < 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Waits for an %output notification holding `key`; true when it came.
  bool output_with(char key, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string line;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() < 0 || !next_line(left, &line)) return false;
      const auto data = tmux_output(line);
      if (data && data->find(key) != std::string_view::npos) return true;
    }
  }

 private:
  std::string server_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Kills a tmux server and removes the socket file it leaves behind.
void remove_tmux_server(const std::string& server) {
  std::string socket_path;
  if (FILE* answer = ::popen(("tmux -L " + server + " display-message -p '#{socket_path}' 2>/dev/null").c_str(), "r")) {
    char line[4096];
    if (std::fgets(line, sizeof line, answer) != nullptr) socket_path = line;
    ::pclose(answer);
  }
  while (!socket_path.empty() && (socket_path.back() == '\n')) socket_path.pop_back();
  (void)std::system(("tmux -L " + server + " kill-server >/dev/null 2>&1").c_str());
  if (!socket_path.empty() && socket_path[0] == '/') ::unlink(socket_path.c_str());
}

void report(const char* label, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * static_cast<double>(micros.size())))];
  };
  std::printf("%-26s keys %4zu  median %8.3f ms  p90 %8.3f ms  max %8.3f ms\n", label, micros.size(),
              at(0.5) / 1000.0, at(0.9) / 1000.0, micros.back() / 1000.0);
}

void measure_tmux_control(const char* label, int keys) {
  TmuxControl tmux("echo-control-bench-" + std::to_string(::getpid()),
                   "stty raw -echo; printf @; exec cat");
  if (!tmux.started()) {
    std::printf("%-26s could not start\n", label);
    return;
  }
  if (!tmux.output_with('@', std::chrono::seconds(10))) {
    std::printf("%-26s never became ready\n", label);
    return;
  }
  std::vector<double> micros;
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < keys; ++i) {
    const char key = alphabet[static_cast<std::size_t>(i) % alphabet.size()];
    const auto t0 = Clock::now();
    if (!tmux.send(std::string("send-keys -l ") + key)) break;
    if (!tmux.output_with(key, std::chrono::seconds(5))) {
      std::printf("%-26s lost key %d\n", label, i);
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(label, std::move(micros));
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
    measure("tmux attached client",
            {"tmux", "-L", server, "-f", "/dev/null", "new-session", "-x", "80", "-y", "24",
             "stty raw -echo; printf @; exec cat", ";", "set", "-g", "status", "off"},
            {}, keys);
    remove_tmux_server(server);
    measure_tmux_control("tmux control mode", keys);
  } else {
    std::printf("tmux                       not installed\n");
  }
  return 0;
}
