// The control socket's thread (one connection at a time, each request line
// handed to the session loop and its reply written back) and the local
// input thread of the interactive launch. The socket file is created with
// mode 0600 and left in place at exit.
#include "channels/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "channels/attach_protocol.h"
#include "pty_posix/fd_io.h"
#include "pty_posix/unique_fd.h"
#include "session/utf8.h"

namespace harnex {

using pty_posix::UniqueFd;
using Clock = std::chrono::steady_clock;

bool name_current_thread(std::string_view name) {
  // Longest first: the full name, then macOS's and Linux's limits.
  for (const std::size_t limit : {name.size(), std::size_t{63}, std::size_t{15}}) {
    const std::string candidate(name.substr(0, std::min(limit, name.size())));
#if defined(__APPLE__)
    if (::pthread_setname_np(candidate.c_str()) == 0) return true;
#else
    if (::pthread_setname_np(::pthread_self(), candidate.c_str()) == 0) return true;
#endif
  }
  return false;
}

namespace {

// Room the accept loop leaves after a failed accept (a full descriptor
// table, say), so a lasting failure costs a few wake-ups, not a spin.
constexpr auto accept_retry_pause = std::chrono::milliseconds(10);
constexpr int listen_backlog = 16;
constexpr std::size_t socket_read_chunk_bytes = 8192;

int poll_timeout_ms(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Reads one request line: up to and including the first line feed, or to
// the end of the stream. Nothing when the read fails, the client sends no
// byte, the line is not valid UTF-8, exceeds `max_bytes`, or does not
// arrive before `deadline`: the connection is then closed without a reply.
std::optional<std::string> read_request_line(int fd, std::size_t max_bytes,
                                             Clock::time_point deadline) {
  std::string line;
  char buffer[socket_read_chunk_bytes];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_timeout_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;  // timed out, or poll failed
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    const auto feed = chunk.find('\n');
    line.append(chunk.substr(0, feed == std::string_view::npos ? chunk.size() : feed + 1));
    if (line.size() > max_bytes) return std::nullopt;
    if (feed != std::string_view::npos) break;  // whatever follows is ignored
  }
  if (line.empty() || !is_valid_utf8(line)) return std::nullopt;
  return line;
}

UniqueFd accept_connection(int listener) {
#if defined(__linux__)
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
#else
  UniqueFd fd(::accept(listener, nullptr, nullptr));
  if (fd.valid() && (!pty_posix::set_close_on_exec(fd.get()) || !pty_posix::set_non_blocking(fd.get()))) fd.reset();
  return fd;
#endif
}

UniqueFd make_stream_socket() {
#if defined(SOCK_CLOEXEC)
  return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd.valid() && !pty_posix::set_close_on_exec(fd.get())) fd.reset();
  return fd;
#endif
}

// Binds a listener at `path`, replacing any file there. The file is born
// with mode 0600: bind runs under umask 0177 (the umask is process-wide; no
// other thread of harnex creates a file at any time, and the child was
// started, with its own copy of the umask, before this thread), then chmod
// states 0600 explicitly. The socket is bound under a name of its own
// beside the path and listens before it takes the path (rename), so a
// client that waits for the path to appear never finds it refusing
// connections; a path too long for the extra name is bound directly.
UniqueFd bind_listener(const std::string& path) {
  sockaddr_un address{};
  // Never bind a shortened path: an id too long for a socket address means
  // no control channel at all.
  if (path.size() >= sizeof address.sun_path) return UniqueFd();
  const std::string side = path + "." + std::to_string(::getpid()) + ".new";
  const bool aside = side.size() < sizeof address.sun_path;
  const std::string& bound_path = aside ? side : path;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, bound_path.c_str(), bound_path.size() + 1);

  UniqueFd listener = make_stream_socket();
  if (!listener.valid()) return UniqueFd();
  (void)::unlink(bound_path.c_str());
  const mode_t previous = ::umask(0177);
  const int bound =
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(previous);
  if (bound != 0) return UniqueFd();
  (void)::chmod(bound_path.c_str(), 0600);
  if (::listen(listener.get(), listen_backlog) != 0 ||
      (aside && ::rename(side.c_str(), path.c_str()) != 0)) {
    if (aside) (void)::unlink(side.c_str());
    return UniqueFd();
  }
  return listener;
}

void serve_connection(UniqueFd& connection, const VisibleControlRequestSender& requests,
                      const VisibleControlSocketLimits& limits) {
  const int fd = connection.get();
  auto line = read_request_line(fd, limits.max_line_bytes, Clock::now() + limits.read_timeout);
  if (!line) return;
  auto [reply_sender, reply_receiver] = make_visible_control_reply_channel(requests.reply_tracker());
  if (parse_handover_line(*line) || parse_attach_line(*line)) {
    // The session loop answers it on the connection, whenever control comes
    // back; this thread goes on serving the others.
    (void)requests.send(VisibleControlLine{std::move(*line), std::move(reply_sender),
                                           std::move(connection)});
    return;
  }
  // A WAIT is answered after up to its own time; the usual bound comes on
  // top. Connections are served one at a time, so the others wait as long.
  const auto wait = visible_control_wait_milliseconds(*line);
  const auto reply_timeout =
      limits.reply_timeout + std::chrono::milliseconds(wait.value_or(std::uint16_t{0}));
  std::optional<std::string> reply;
  if (requests.send(VisibleControlLine{std::move(*line), std::move(reply_sender)})) {
    reply = reply_receiver.receive_for(reply_timeout);
  }
  std::string text = reply ? std::move(*reply) : visible_control_session_unavailable_reply();
  text += '\n';
  write_control_reply(fd, text, Clock::now() + limits.write_timeout);
  // reply_receiver is destroyed after the write: the reply counts as owed
  // until it has reached the client's socket.
}

}  // namespace

void write_control_reply(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
#if defined(MSG_NOSIGNAL)
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
#else
    const ssize_t n = ::write(fd, text.data(), text.size());  // SIGPIPE is ignored
#endif
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, poll_timeout_ms(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      continue;
    }
    return;
  }
}

void run_posix_visible_control_socket(std::string path, VisibleControlRequestSender requests,
                                      VisibleControlSocketLimits limits) {
  const UniqueFd listener = bind_listener(path);
  if (!listener.valid()) return;
  for (;;) {
    UniqueFd connection = accept_connection(listener.get());
    if (!connection.valid()) {
      if (errno != EINTR) std::this_thread::sleep_for(accept_retry_pause);
      continue;
    }
    serve_connection(connection, requests, limits);
  }
}

void forward_posix_visible_local_input(VisibleControlRequestSender requests, int input_fd) {
  std::string buffer(visible_local_input_chunk_bytes, '\0');
  for (;;) {
    const ssize_t n = ::read(input_fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking standard input: wait for it instead of spinning.
      pollfd p{input_fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
    if (n <= 0) return;
    if (!requests.send_local_input(buffer.substr(0, static_cast<std::size_t>(n)))) return;
  }
}

}  // namespace harnex
