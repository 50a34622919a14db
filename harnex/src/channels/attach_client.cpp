/*
 * Turns an argument line starting with "--attach" into a request, then runs the client in a fixed
 * order. It checks and connects to the session's socket, sends the attach line with the window
 * size and waits for one answer line. Only then does it switch the terminal to raw mode and relay
 * data in a poll loop: session output to the terminal, and keystrokes and size changes to the
 * session. A refusal at any step before the loop becomes one JSON line on error_fd and
 * attach_refused_status, with the terminal not yet in raw mode.
 */
#include "channels/attach_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "channels/attach_protocol.h"
#include "channels/peer_uid.h"
#include "session/json_object.h"
#include "pty_posix/fd_io.h"
#include "pty_posix/pty_run.h"
#include "pty_posix/unique_fd.h"
#include "session/termination_signals.h"
#include "channels/visible_control.h"
#include "session/window_size.h"

namespace harnex {

namespace {

using pty_posix::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::string_view attach_option = "--attach";
constexpr std::string_view detach_key_option = "--detach-key";
// The session answers an ATTACH at once; this bounds a session that hangs.
constexpr auto answer_timeout = std::chrono::milliseconds(5000);
constexpr std::size_t max_answer_line_bytes = 4096;
// Put back what the drawn screen may have changed: attributes, cursor shown.
constexpr std::string_view leave_bytes = "\x1b[0m\x1b[?25h\r\n";

}  // namespace

// Caret notation subtracts '@' (0x40). "^]" gives 0x5d - 0x40 = 0x1d, the default key. Letters are
// uppercased first, so "^c" and "^C" both give 0x03. Anything outside '@'..'_', such as "^?", is
// rejected.
std::optional<char> parse_detach_key(std::string_view word) {
  if (word.size() != 2 || word[0] != '^') return std::nullopt;
  char c = word[1];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c < '@' || c > '_') return std::nullopt;
  return static_cast<char>(c - '@');
}

// Nothing means "not an attach line", so the caller may try other modes; once "--attach" leads,
// every problem is the same UnexpectedArgument.
std::optional<WrapperResult<AttachRequest>> attach_request(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments[0] != attach_option) return std::nullopt;
  const auto bad = pty_core::fail(WrapperError::plain(WrapperErrorKind::UnexpectedArgument));
  if (arguments.size() < 2 || !is_visible_control_session_id(arguments[1])) return bad;
  AttachRequest request{arguments[1], default_detach_key};
  // Only "--detach-key <word>" pairs may follow. A repeated option is accepted and the last one
  // wins, while a trailing "--detach-key" without its word is refused.
  for (std::size_t i = 2; i < arguments.size(); ++i) {
    if (arguments[i] != detach_key_option || i + 1 == arguments.size()) return bad;
    const auto key = parse_detach_key(arguments[++i]);
    if (!key) return bad;
    request.detach_key = *key;
  }
  return WrapperResult<AttachRequest>(std::move(request));
}

std::string_view to_word(AttachRefusal refusal) {
  switch (refusal) {
    case AttachRefusal::NoSession: return "no_session";
    case AttachRefusal::NotASocket: return "not_a_socket";
    case AttachRefusal::SocketIsSymlink: return "socket_is_symlink";
    case AttachRefusal::SocketNotOwned: return "socket_not_owned";
    case AttachRefusal::PeerNotOwned: return "peer_not_owned";
    case AttachRefusal::AttachBusy: return "attach_busy";
    case AttachRefusal::SessionUnavailable: return "session_unavailable";
    case AttachRefusal::NotATerminal: return "not_a_terminal";
  }
  // Reached only for a value outside the enumerators.
  return "session_unavailable";
}

std::string attach_refusal_line(AttachRefusal refusal) {
  return JsonObject()
      .text("component", "harnex")
      .text("mode", "attach")
      .text("event", "error")
      .boolean("ok", false)
      .text("code", to_word(refusal))
      .str();
}

namespace {

struct Connected {
  UniqueFd socket;
  std::string after_answer;  // the first bytes of the drawn screen
};

// The checked connection, or why there is none.
pty_core::Result<UniqueFd, AttachRefusal> connect_checked(const std::string& path) {
  // lstat rather than stat, so a symbolic link is seen as itself and refused instead of followed;
  // the order of these checks decides which refusal is reported.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return pty_core::fail(AttachRefusal::NoSession);
  if (S_ISLNK(info.st_mode)) return pty_core::fail(AttachRefusal::SocketIsSymlink);
  if (!S_ISSOCK(info.st_mode)) return pty_core::fail(AttachRefusal::NotASocket);
  if (info.st_uid != ::getuid()) return pty_core::fail(AttachRefusal::SocketNotOwned);
  sockaddr_un address{};
  // sun_path must also hold the terminating NUL, hence >=, and the memcpy below copies size() + 1
  // bytes.
  if (path.size() >= sizeof address.sun_path) return pty_core::fail(AttachRefusal::NoSession);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return pty_core::fail(AttachRefusal::NoSession);
  }
  // The file owner was checked above; this checks the process actually listening, which could
  // differ from the file's owner.
  const auto peer = socket_peer_uid(fd.get());
  if (!peer || *peer != ::getuid()) return pty_core::fail(AttachRefusal::PeerNotOwned);
  return fd;
}

// Sends the ATTACH line and reads the answer line; what came after it is
// the start of the drawn screen.
pty_core::Result<Connected, AttachRefusal> attach(UniqueFd socket, WindowSize window) {
  // The line is attach_word, columns and rows separated by spaces, ending in a newline.
  const std::string line = std::string(attach_word) + ' ' + std::to_string(window.cols) + ' ' +
                           std::to_string(window.rows) + '\n';
  if (!pty_posix::write_fully(socket.get(), line)) {
    return pty_core::fail(AttachRefusal::SessionUnavailable);
  }
  // One deadline covers the whole answer. Each poll waits only the time left, rounded up to whole
  // milliseconds, and a negative remainder becomes 0, so poll returns 0 and the attach is refused.
  const auto deadline = Clock::now() + answer_timeout;
  std::string received;
  for (;;) {
    const auto feed = received.find('\n');
    // Only the first line is the answer, matched by substring. Anything but "attached" or
    // attach_busy counts as unavailable, and bytes already read past the newline are kept as the
    // start of the screen.
    if (feed != std::string::npos) {
      const std::string answer = received.substr(0, feed);
      if (answer.find(R"("event":"attached")") != std::string::npos) {
        return Connected{std::move(socket), received.substr(feed + 1)};
      }
      if (answer.find(R"("code":"attach_busy")") != std::string::npos) {
        return pty_core::fail(AttachRefusal::AttachBusy);
      }
      return pty_core::fail(AttachRefusal::SessionUnavailable);
    }
    // Checked before each read, so a session that never sends a newline is dropped once more than
    // 4096 bytes have arrived.
    if (received.size() > max_answer_line_bytes) {
      return pty_core::fail(AttachRefusal::SessionUnavailable);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{socket.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return pty_core::fail(AttachRefusal::SessionUnavailable);
    char buffer[4096];
    const ssize_t n = ::read(socket.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return pty_core::fail(AttachRefusal::SessionUnavailable);
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

std::int32_t refuse(int error_fd, AttachRefusal refusal) {
  (void)pty_posix::write_fully(error_fd, attach_refusal_line(refusal) + '\n');
  return attach_refused_status;
}

}  // namespace

std::int32_t run_attach(const AttachRequest& request, int input_fd, int output_fd, int error_fd) {
  TerminationSignals signals;
  // Checked before touching the socket, so a non-terminal input never connects.
  if (::isatty(input_fd) != 1) return refuse(error_fd, AttachRefusal::NotATerminal);
  auto socket = connect_checked(visible_control_socket_path(request.session_id));
  if (!socket) return refuse(error_fd, socket.error());
  // A default WindowSize is sent when the user's size cannot be read.
  const WindowSize window = user_window_size(input_fd, output_fd).value_or(WindowSize{});
  WindowSizeFollower follower(input_fd, output_fd, window);
  auto connected = attach(std::move(*socket), window);
  if (!connected) return refuse(error_fd, connected.error());
  const int fd = connected->socket.get();

  // Raw mode starts only after the session accepted, so every refusal above leaves the terminal as
  // it was; raw_guard is held until run_attach returns.
  auto raw = pty_posix::enable_posix_raw_terminal_mode_for_stdin();
  if (!raw) return refuse(error_fd, AttachRefusal::NotATerminal);
  const std::optional<pty_posix::PosixRawTerminalModeGuard> raw_guard = std::move(*raw);
  (void)pty_posix::write_fully(output_fd, connected->after_answer, signals.fd());

  std::int32_t status = 0;
  // Shared by the session read and the keystroke read; they happen one after the other in a pass,
  // so they never overlap.
  std::string buffer(65536, '\0');
  for (bool attached = true; attached;) {
    std::array<pollfd, 4> fds{{{fd, POLLIN, 0},
                               {input_fd, POLLIN, 0},
                               {follower.fd(), POLLIN, 0},
                               {signals.fd(), POLLIN, 0}}};
    // Unbounded on purpose: the client waits for the person or the program.
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    // Checked before any descriptor, so a pending signal ends the loop even when data waits.
    // SIGTERM (15) gives status 143.
    if (const auto signal_number = signals.received()) {
      status = 128 + *signal_number;
      break;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      // End of file or a read error other than EINTR leaves with status 0.
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;  // the session ended or dropped us
      if (n > 0 &&
          !pty_posix::write_fully(output_fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                                  signals.fd())) {
        break;
      }
    }
    // A size change is sent before keystrokes read in the same pass.
    if (fds[2].revents != 0) {
      if (const auto size = follower.take_change()) {
        if (!pty_posix::write_fully(fd, encode_attach_window(size->cols, size->rows))) break;
      }
    }
    if (fds[1].revents != 0) {
      // Keys before the detach key are forwarded; the key itself and anything after it in the same
      // read are dropped.
      const ssize_t n = ::read(input_fd, buffer.data(), max_attach_keystroke_bytes);
      if (n < 0 && errno == EINTR) continue;
      const std::string_view keys(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
      const auto detach = keys.find(request.detach_key);
      const std::string_view before = keys.substr(0, std::min(detach, keys.size()));
      if (!before.empty() && !pty_posix::write_fully(fd, encode_attach_keystrokes(before))) break;
      // End of input or a read error on the terminal is handled like the detach key: the detach
      // message is sent and the loop ends.
      if (n <= 0 || detach != std::string_view::npos) {
        (void)pty_posix::write_fully(fd, encode_attach_detach());
        attached = false;
      }
    }
  }
  (void)pty_posix::write_fully(output_fd, leave_bytes, signals.fd());
  // leave_bytes are written on every exit from the loop, signals included; the status stays 0
  // unless a signal set it.
  return status;
}

}  // namespace harnex
