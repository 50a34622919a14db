// sentrel under load and under faulty clients, beside a minimal reference.
//
// Usage: sentrel_socket_load <sentrel binary> [seconds per case (2)] [stdio requests (10000000)]
//
// 1. Request rate of --unix-socket-loop with 1, 8 and 64 concurrent clients,
//    each a thread that opens a connection per request (a mix of REGISTER,
//    UPDATE_RUNNING, ATTACH, READINESS, and a SNAPSHOT every 50 requests over
//    two sessions per client), sends the line, ends its side and reads the
//    reply to the end. Beside it the same clients against the reference: a
//    minimal server in this program that accepts one connection at a time,
//    reads a line and writes it back (the transport's cost without a
//    registry, with no care for faulty clients).
// 2. The delay a silent client adds to others: one client's request
//    latencies (maximum, 99th percentile, median) with no other connection,
//    then while a silent connection and a connection that sent half a line
//    are kept open all the time (each reopened as soon as the service closes
//    it). A service that served one connection at a time would stall here
//    until the silent connection closed.
// 3. Peak resident memory (ru_maxrss) of --stdio-loop after one tenth of the
//    stdio requests and after all of them (REGISTER, UPDATE_RUNNING, ATTACH,
//    READINESS over 40 sessions, a SNAPSHOT every 1000): flat means the
//    memory does not grow with the number of requests answered.
//
// Reports figures; exits non-zero only when a reply is missing or wrong.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> bad_reply{false};

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    std::perror("connect");
    std::exit(2);
  }
  return fd;
}

// All of `bytes` to a pipe or socket; false when the reader is gone (this
// program ignores SIGPIPE).
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One request on its own connection; the reply, to its end.
std::string ask(const std::string& path, const std::string& line) {
  const int fd = connect_to(path);
  write_all(fd, line);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::string request_line(int client, long k) {
  if (k % 50 == 49) return "SNAPSHOT\n";
  static constexpr const char* verbs[] = {"REGISTER ", "UPDATE_RUNNING ", "ATTACH ", "READINESS "};
  return verbs[k % 4] + std::to_string(1 + client * 2 + (k / 4) % 2) + "\n";
}

// Requests per second of `clients` threads for `seconds`.
double rate(const std::string& path, int clients, double seconds, bool echo) {
  std::atomic<long> total{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      long k = 0;
      while (Clock::now() < end) {
        const std::string line = request_line(c, k);
        const std::string reply = ask(path, line);
        const bool ok = echo ? reply == line : reply.rfind("{\"ok\":true,", 0) == 0;
        if (!ok) bad_reply = true;
        ++k;
      }
      total += k;
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total.load()) / elapsed;
}

// The reference: one connection at a time, a line read byte by byte (so that
// nothing after it is consumed) and written back.
void serve_echo(int listener, std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    write_all(fd, line);
    ::close(fd);
  }
}

struct Latencies {
  double max_ms, p99_ms, median_ms;
  std::size_t count;
};

Latencies latencies(const std::string& path, double seconds) {
  std::vector<double> ms;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (long k = 0; Clock::now() < end; ++k) {
    const auto t0 = Clock::now();
    const std::string reply = ask(path, request_line(0, k));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (reply.rfind("{\"ok\":true,", 0) != 0) bad_reply = true;
  }
  std::sort(ms.begin(), ms.end());
  return {ms.back(), ms[ms.size() * 99 / 100], ms[ms.size() / 2], ms.size()};
}

// Keeps one silent and one half-line connection open until `stop`,
// reopening each when the service closes it. Returns how many were opened.
long keep_silent_clients(const std::string& path, std::atomic<bool>& stop) {
  long opened = 0;
  int silent = -1, half = -1;
  while (!stop) {
    if (silent < 0) {
      silent = connect_to(path);
      ++opened;
    }
    if (half < 0) {
      half = connect_to(path);
      ++opened;
      write_all(half, "REGISTER 9");
    }
    pollfd p[2] = {{silent, POLLIN, 0}, {half, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    if (p[0].revents != 0) {
      ::close(silent);
      silent = -1;
    }
    if (p[1].revents != 0) {
      ::close(half);
      half = -1;
    }
  }
  if (silent >= 0) ::close(silent);
  if (half >= 0) ::close(half);
  return opened;
}

pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) ::dup2(out, 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

int wait_for(pid_t pid, rusage* usage) {
  int status = 0;
  while (::wait4(pid, &status, 0, usage) < 0 && errno == EINTR) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Peak RSS in KiB of --stdio-loop after `requests` requests.
long stdio_peak_kib(const std::string& sentrel, long requests) {
  std::string block;
  for (int i = 0; i < 1000; ++i) {
    const int id = i % 40 + 1;
    static constexpr const char* verbs[] = {"REGISTER ", "UPDATE_RUNNING ", "ATTACH ",
                                            "READINESS "};
    block += i == 999 ? std::string("SNAPSHOT") : verbs[(i / 40) % 4] + std::to_string(id);
    block += '\n';
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(2);
  // The program must not hold the writing end itself, or its input never ends.
  ::fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  const pid_t pid = spawn({sentrel, "--run-user-service", "--stdio-loop"}, pipe_fds[0], null_fd);
  ::close(pipe_fds[0]);
  ::close(null_fd);
  for (long sent = 0; sent < requests; sent += 1000) {
    if (!write_all(pipe_fds[1], block)) break;
  }
  ::close(pipe_fds[1]);
  rusage usage{};
  if (wait_for(pid, &usage) != 0) bad_reply = true;
#ifdef __APPLE__
  return static_cast<long>(usage.ru_maxrss / 1024);
#else
  return static_cast<long>(usage.ru_maxrss);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    std::fputs("usage: sentrel_socket_load <sentrel> [seconds per case] [stdio requests]\n",
               stderr);
    return 64;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string sentrel = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  const long stdio_requests = argc > 3 ? std::atol(argv[3]) : 10000000;

  char tmpl[] = "/tmp/sentrel-load-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const std::string dir = tmpl;
  const std::string path = dir + "/agent.sock";
  const std::string echo_path = dir + "/echo.sock";

  const pid_t service = spawn({sentrel, "--run-user-service", "--unix-socket-loop", path}, -1, -1);
  for (int i = 0; i < 1000; ++i) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) break;
    ::poll(nullptr, 0, 10);
  }

  const int echo_listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, echo_path.c_str(), echo_path.size());
  if (::bind(echo_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(echo_listener, 128) != 0) {
    std::perror("reference listener");
    return 2;
  }
  std::atomic<bool> stop_echo{false};
  std::thread echo_thread(serve_echo, echo_listener, std::ref(stop_echo));

  std::printf("socket loop, one request per connection, %.1f s per case\n", seconds);
  std::printf("  %-8s %16s %16s %8s\n", "clients", "sentrel req/s", "reference req/s", "ratio");
  for (const int clients : {1, 8, 64}) {
    const double s = rate(path, clients, seconds, false);
    const double e = rate(echo_path, clients, seconds, true);
    std::printf("  %-8d %16.0f %16.0f %8.2f\n", clients, s, e, s / e);
  }
  stop_echo = true;
  echo_thread.join();
  ::close(echo_listener);

  const Latencies alone = latencies(path, seconds);
  std::atomic<bool> stop_silent{false};
  long opened = 0;
  std::thread silent([&] { opened = keep_silent_clients(path, stop_silent); });
  const Latencies beside = latencies(path, seconds);
  stop_silent = true;
  silent.join();
  std::printf("one client's request latency, ms (max / p99 / median, requests)\n");
  std::printf("  alone                         : %7.3f / %7.3f / %7.3f  (%zu)\n", alone.max_ms,
              alone.p99_ms, alone.median_ms, alone.count);
  std::printf("  beside silent and half-line   : %7.3f / %7.3f / %7.3f  (%zu; %ld such "
              "connections opened)\n",
              beside.max_ms, beside.p99_ms, beside.median_ms, beside.count, opened);
  std::printf("  worst-case delay added        : %7.3f ms\n",
              std::max(0.0, beside.max_ms - alone.max_ms));

  if (ask(path, "shutdown\n").find("\"serviceClosing\":true") == std::string::npos) {
    bad_reply = true;
  }
  rusage usage{};
  const int service_status = wait_for(service, &usage);
  ::unlink(path.c_str());
  ::unlink(echo_path.c_str());
  ::rmdir(dir.c_str());
  std::printf("  service exit %d, peak RSS %ld KiB\n", service_status,
              static_cast<long>(usage.ru_maxrss));

  const long tenth = stdio_peak_kib(sentrel, stdio_requests / 10);
  const long all = stdio_peak_kib(sentrel, stdio_requests);
  std::printf("--stdio-loop peak RSS: %ld KiB after %ld requests, %ld KiB after %ld\n", tenth,
              stdio_requests / 10, all, stdio_requests);

  if (bad_reply || service_status != 0) {
    std::fputs("!!! a reply was missing or wrong\n", stderr);
    return 1;
  }
  return 0;
}
