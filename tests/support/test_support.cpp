/*
 * Runs child programs with their three standard streams on pipes, either to completion
 * (run_process) or as a conversation (SpawnedProcess). Small helpers cover waiting, descriptor
 * checks, base64url and Unix-socket requests. spawn builds argv and the environment with prepare
 * before forking, so the child only redirects, resets signals and execs. Each reading loop bounds
 * poll by one deadline through remaining_ms and closes a pipe once read_some reports its end.
 * SpawnedProcess caches the exit status from wait, and its destructor kills and reaps only when
 * none was cached.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <thread>

extern char** environ;

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// envp points into env_strings and argv into the launch's strings, so both must stay alive and
// unchanged until exec.
struct Prepared {
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  std::vector<char*> argv;
};

// Everything the child needs is built before fork.
void prepare(const ProcessLaunch& proc, Prepared& p) {
  // Names go in a map, while order keeps the parent's environment order with new names appended;
  // entries without '=' are dropped, and a repeated name keeps its first value.
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    if (env.emplace(name, kv.substr(eq + 1)).second) order.push_back(name);
  }
  for (const auto& [name, value] : proc.env) {
    if (value) {
      // insert_or_assign reports true only for a new name, so an overridden variable keeps its
      // original position.
      if (env.insert_or_assign(name, *value).second) order.push_back(name);
    } else {
      env.erase(name);
    }
  }
  // Removed names stay in order but are no longer found, so they are skipped here.
  for (const auto& name : order) {
    if (auto it = env.find(name); it != env.end()) {
      p.env_strings.push_back(name + "=" + it->second);
    }
  }
  for (auto& s : p.env_strings) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  // execvp takes char* const[], hence the const_cast.
  for (const auto& a : proc.argv) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
}

void child_exec(Prepared& p, int in, int out, int err) {
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  // The child starts with no signal blocked and default handling for every signal signal() can
  // reset, whatever the test process set (such as SIGPIPE ignored).
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  environ = p.envp.data();
  ::execvp(p.argv[0], p.argv.data());
  ::_exit(127);
}

pid_t spawn(const ProcessLaunch& proc, int& in_w, int& out_r, int& err_r) {
  Prepared p;
  prepare(proc, p);
  int in[2], out[2], err[2];
  // O_CLOEXEC on every end; dup2 clears it on descriptors 0 to 2, so only those copies survive
  // exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) child_exec(p, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_w = in[1];
  out_r = out[0];
  err_r = err[0];
  return pid;
}

// True when bytes were appended or the read was interrupted (poll again); false on end of file or
// another error, telling the caller to close the descriptor.
bool read_some(int fd, std::string& into) {
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && errno == EINTR;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  // Clamped at 0 so poll never receives a negative, infinite timeout once the deadline has passed.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

bool eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // The predicate is tried before the deadline check, so it runs at least once even with a zero
    // timeout.
    if (predicate()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

int lowest_free_fd() {
  // F_DUPFD from 0 takes the lowest free number and needs descriptor 0 open; -1 otherwise.
  const int fd = ::fcntl(0, F_DUPFD, 0);
  if (fd >= 0) ::close(fd);
  return fd;
}

ProcessResult run_process(const ProcessLaunch& proc) {
  ProcessResult r;
  int in = -1, out = -1, err = -1;
  const pid_t pid = spawn(proc, in, out, err);
  if (pid < 0) return r;
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  // Empty input is closed at once so the child sees end of file; otherwise the pipe is made
  // non-blocking so a full pipe never stalls the loop.
  if (proc.stdin_data.empty()) {
    ::close(in);
    in = -1;
  } else {
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  }
  const auto deadline = Clock::now() + proc.timeout;
  while (out >= 0 || err >= 0) {
    // poll skips entries whose descriptor is -1; the loop ends when both output pipes are closed,
    // even if input is still pending.
    pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {in, POLLOUT, 0}};
    const int n = ::poll(fds, 3, remaining_ms(deadline));
    // On timeout the child is killed; it is still reaped below, and the output read so far is
    // kept.
    if (n == 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (n < 0) continue;
    // revents also reports POLLHUP, after which read returns 0 and the pipe is closed.
    if (fds[0].revents != 0 && !read_some(out, r.out)) { ::close(out); out = -1; }
    if (fds[1].revents != 0 && !read_some(err, r.err)) { ::close(err); err = -1; }
    if (in >= 0 && fds[2].revents != 0) {
      const ssize_t w = ::write(in, proc.stdin_data.data() + written,
                                proc.stdin_data.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // A hard write error such as EPIPE counts the input as done, so the pipe gets closed.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = proc.stdin_data.size();
      if (written == proc.stdin_data.size()) { ::close(in); in = -1; }
    }
  }
  for (int fd : {in, out, err}) if (fd >= 0) ::close(fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  r.status = decode(status);
  return r;
}

// A failure in spawn leaves pid_ at -1.
SpawnedProcess::SpawnedProcess(const ProcessLaunch& proc) {
  ::signal(SIGPIPE, SIG_IGN);
  pid_ = spawn(proc, in_, out_, err_);
}

SpawnedProcess::~SpawnedProcess() {
  // The pipes are closed first, so the child sees end of file or EPIPE, before the kill.
  for (int fd : {in_, out_, err_}) if (fd >= 0) ::close(fd);
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  }
}

bool SpawnedProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(in_, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

void SpawnedProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void SpawnedProcess::close_stdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

// Buffered lines are served first; bytes after the last line feed stay in out_buf_. For output
// "a\nb" followed by the end, this returns "a", then nullopt, leaving "b" for read_rest.
std::optional<std::string> SpawnedProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (const auto nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    const int n = ::poll(&fd, 1, remaining_ms(deadline));
    if (n == 0) return std::nullopt;
    if (n < 0) continue;
    if (!read_some(out_, out_buf_)) { ::close(out_); out_ = -1; }
  }
}

std::string SpawnedProcess::read_rest(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out_ >= 0) {
    pollfd fd{out_, POLLIN, 0};
    const int n = ::poll(&fd, 1, remaining_ms(deadline));
    if (n == 0) break;
    if (n < 0) continue;
    if (!read_some(out_, out_buf_)) { ::close(out_); out_ = -1; }
  }
  // Returns every unread byte, including any left by read_line, and empties the buffer.
  return std::exchange(out_buf_, {});
}

// Standard error is not buffered between calls; each call returns only what it read itself.
std::string SpawnedProcess::read_stderr(std::chrono::milliseconds timeout) {
  std::string text;
  const auto deadline = Clock::now() + timeout;
  while (err_ >= 0) {
    pollfd fd{err_, POLLIN, 0};
    const int n = ::poll(&fd, 1, remaining_ms(deadline));
    if (n == 0) break;
    if (n < 0) continue;
    if (!read_some(err_, text)) { ::close(err_); err_ = -1; }
  }
  return text;
}

std::optional<int> SpawnedProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = decode(status);
      signalled_ = WIFSIGNALED(status);
      return status_;
    }
    // Errors other than EINTR, such as ECHILD, give nullopt at once.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

namespace {
constexpr std::string_view base64url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

// Bits accumulate and each full 6 emit a digit; only the low bits are read, so bits shifted out of
// value do not matter. Leftover bits are padded with zeros, so byte 0xff gives 63 ('_') and then 3
// shifted left by 4, 48 ('w'): "_w".
std::string base64url(std::string_view bytes) {
  std::string out;
  std::uint32_t value = 0;
  int bits = 0;
  for (const char c : bytes) {
    value = (value << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += base64url_alphabet[(value >> bits) & 63u];
    }
  }
  if (bits > 0) out += base64url_alphabet[(value << (6 - bits)) & 63u];
  return out;
}

// Each digit adds 6 bits and each full 8 emit a byte; trailing bits short of a byte are dropped.
// "_w" gives (63<<6 | 48) >> 4 = 255.
std::string from_base64url(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t value = 0;
  int bits = 0;
  for (const char c : text) {
    const std::size_t digit = base64url_alphabet.find(c);
    if (digit == std::string_view::npos) continue;
    value = (value << 6) | static_cast<std::uint32_t>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xffu);
    }
  }
  return out;
}

std::string poll_frames_text(const std::string& line) {
  // Captures the value of each "bytesBase64Url" key; static, so it is compiled once.
  static const std::regex frame(R"re("bytesBase64Url":"([A-Za-z0-9_-]*)")re");
  std::string text;
  for (std::sregex_iterator it(line.begin(), line.end(), frame), end; it != end; ++it) {
    text += from_base64url((*it)[1].str());
  }
  return text;
}

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit in sun_path together with its terminating NUL.
  if (fd < 0 || path.size() >= sizeof address.sun_path) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_to_close(int fd) {
  std::string out;
  char buffer[65536];
  // Reading stops at end of file, on a read error, or after 15 s without data; the descriptor is
  // closed in every case.
  for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 15000) == 1;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string unix_request(const std::string& path, std::string_view line) {
  const int fd = connect_unix(path);
  if (fd < 0) return "<no connection>";
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  return read_to_close(fd);
}

}  // namespace test_support
