// A person's visible launch, reached through its control socket: one request
// per connection, as the socket serves them. Owns no process; forgetting it
// leaves the person's session running.
//
// The socket lives in /tmp under a name anyone can guess, and another
// account can create that name first; a controller that connects to it would
// type into that account's process. So every connection is checked before a
// byte is sent: the file must be a socket (lstat: a symbolic link is not
// followed) owned by our effective uid, and the process that accepted the
// connection must run as our uid (the kernel's peer credentials).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "harnex_reply.h"
#include "peer_uid.h"
#include "terminal.h"

namespace harnex_mcp {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view socket_path_prefix = "/tmp/brellix-visible-";
constexpr std::string_view socket_path_suffix = ".sock";
// The socket answers within 5 s (a WAIT or SETTLE within its own time plus
// 5 s); a second more for the reply to travel.
constexpr auto socket_reply_timeout = 6s;
// A poll reply is at most about 350 KB; anything longer is not a reply.
constexpr std::size_t max_reply_bytes = 4U << 20;
constexpr std::size_t max_input_bytes = 8192;

Error refusal(std::string code, std::string message) {
  Error e = harnex_client::detail::make_error(ErrorKind::Protocol, std::move(message));
  e.code = std::move(code);
  return e;
}

using harnex_client::detail::Fd;

// Connects to the socket at `path` after the checks above. Errors: see
// attach_visible() in terminal.h.
Result<Fd> connect_checked(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return refusal("no_socket", "no visible session with this id: nothing at its control socket path");
  }
  if (S_ISLNK(st.st_mode)) {
    return refusal("symbolic_link", "the control socket path is a symbolic link; it is not followed");
  }
  if (!S_ISSOCK(st.st_mode)) return refusal("not_a_socket", "the control socket path is not a socket");
  if (st.st_uid != ::geteuid()) {
    return refusal("foreign_owner",
                   "the control socket belongs to another user; nothing is sent to it (another account "
                   "may have created this name first)");
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return refusal("no_socket", "harnex binds no control socket for a session id this long");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd.get() < 0 || ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return harnex_client::detail::make_error(ErrorKind::SessionEnded, "no socket could be created");
  }
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return refusal("ended", "the visible session has ended: nothing accepts on its control socket");
  const auto peer = peer_uid(fd.get());
  if (!peer || *peer != ::geteuid()) {
    return refusal("foreign_peer",
                   "the process behind the control socket runs as another user; nothing is sent to it");
  }
  return fd;
}

class AttachedTerminal final : public Terminal {
 public:
  explicit AttachedTerminal(std::string path)
      : path_(std::move(path)),
        id_prefix_("mcp" + std::to_string(::getpid()) + "x" +
                   std::to_string(Clock::now().time_since_epoch().count()) + "x") {}

  std::string_view kind() const override { return "attached"; }
  std::string state() const override { return state_; }
  Ending ending() const override { return ending_; }
  std::uint64_t output_count() const override { return output_count_; }

  Result<void> type(std::string_view text) override {
    while (!text.empty()) {
      const std::string_view chunk = text.substr(0, max_input_bytes);
      text.remove_prefix(chunk.size());
      auto reply = ask("INPUT " + next_id() + " " + harnex_client::detail::base64url_encode(chunk), "input", 0ms, {});
      if (!reply) return reply.error();
    }
    return {};
  }
  Result<void> keys(const std::vector<std::string>& names) override {
    if (names.empty() || !std::all_of(names.begin(), names.end(), harnex_client::detail::is_key_word)) {
      return refusal("invalid_key", "a key name is empty or holds white space");
    }
    std::string line = "KEYS " + next_id();
    for (const auto& name : names) line += " " + name;
    auto reply = ask(line, "input", 0ms, {});
    if (!reply) return reply.error();
    return {};
  }
  Result<void> poll() override {
    auto reply = ask("POLL", "poll", 0ms, {});
    if (!reply) return reply.error();
    return absorb(*reply);
  }
  Result<Screen> poll_screen(bool styles) override {
    if (auto polled = poll(); !polled) return polled.error();
    return screen(styles);
  }
  Result<Screen> wait_screen(std::chrono::milliseconds wait, bool styles, const std::vector<int>& cancel_fds) override {
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(wait.count(), 1, 60000);
    auto reply = ask("WAIT " + std::to_string(ms), "poll", std::chrono::milliseconds(ms), cancel_fds);
    if (!reply) return reply.error();
    if (auto absorbed = absorb(*reply); !absorbed) return absorbed.error();
    return screen(styles);
  }
  Result<void> resize(unsigned columns, unsigned rows) override {
    auto reply = ask("RESIZE " + std::to_string(columns) + " " + std::to_string(rows), "resize", 0ms, {});
    if (!reply) return reply.error();
    return {};
  }
  Result<History> history(std::uint64_t first, std::size_t count) override {
    auto reply = ask("HISTORY " + std::to_string(first) + " " + std::to_string(count), "history", 0ms, {});
    if (!reply) {
      if (reply.error().code == "invalid_command") return refusal("not_supported", "this harnex keeps no history");
      return reply.error();
    }
    History rows;
    if (!read_history(*reply, rows)) {
      return harnex_client::detail::make_error(ErrorKind::Protocol, "a history reply without its members");
    }
    return rows;
  }
  std::string take_output() override { return std::exchange(output_, std::string()); }
  const std::string& control_socket() const override { return path_; }
  Result<MarkOutcome> mark(std::string_view label) override {
    auto reply = ask("MARK " + std::string(label), "mark", 0ms, {}, true);
    if (!reply) return reply.error();
    return mark_outcome(*reply);
  }
  Result<void> close(bool end_session) override {
    if (!end_session) return {};
    auto reply = ask("CLOSE", "closed", 0ms, {});
    if (!reply) return reply.error();
    state_ = "closed";
    return {};
  }

  // The first request: a POLL shows that the session answers.
  Result<void> check() { return poll(); }

 private:
  std::string path_;
  std::string id_prefix_;  // input ids must be new to the launch, whoever else types
  std::uint64_t next_id_ = 1;
  std::string state_ = "running";
  Ending ending_;
  std::string output_;  // output polled and not handed out yet
  std::uint64_t output_count_ = 0;

  std::string next_id() { return id_prefix_ + std::to_string(next_id_++); }

  Result<Screen> screen(bool styles) {
    auto reply = ask(styles ? "SCREEN styles" : "SCREEN", "screen", 0ms, {});
    // A launch whose harnex has no styles refuses them: the plain screen then.
    if (!reply && styles && reply.error().code == "invalid_command") reply = ask("SCREEN", "screen", 0ms, {});
    if (!reply) return reply.error();
    Screen shown;
    if (!read_screen(*reply, shown)) {
      return harnex_client::detail::make_error(ErrorKind::Protocol, "screen reply without its members");
    }
    if (shown.state.empty()) shown.state = state_;
    return shown;
  }

  Result<void> absorb(const Reply& reply) {
    const std::size_t before = output_.size();
    if (!append_frames(reply, output_)) {
      return harnex_client::detail::make_error(ErrorKind::Protocol, "a frame that is not base64url");
    }
    output_count_ += output_.size() - before;
    return {};
  }

  // One request on its own checked connection, and its one reply line. A
  // wait gives up (Cancelled) once a descriptor of `cancel_fds` is readable;
  // its connection is closed, which the launch takes as a controller gone.
  // With `error_reply`, an error line is handed back as a reply (its
  // members are needed) instead of a refusal.
  Result<Reply> ask(const std::string& line, std::string_view event, std::chrono::milliseconds wait,
                    const std::vector<int>& cancel_fds, bool error_reply = false) {
    auto fd = connect_checked(path_);
    if (!fd) {
      if (fd.error().code == "ended" || fd.error().code == "no_socket") state_ = "closed";
      return fd.error();
    }
    if (!harnex_client::detail::write_all(fd->get(), line + "\n")) {
      return refusal("ended", "the visible session closed the connection");
    }
    const auto deadline = Clock::now() + wait + socket_reply_timeout;
    std::string reply;
    while (reply.find('\n') == std::string::npos) {
      std::vector<pollfd> p{{fd->get(), POLLIN, 0}};
      for (const int cancel : cancel_fds) p.push_back({cancel, POLLIN, 0});
      const int left = harnex_client::detail::remaining_ms(deadline);
      const int ready = left > 0 ? ::poll(p.data(), p.size(), left) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0 && std::any_of(p.begin() + 1, p.end(), [](const pollfd& c) { return c.revents != 0; })) {
        return harnex_client::detail::make_error(ErrorKind::Cancelled, "the wait was cancelled");
      }
      if (ready <= 0) return harnex_client::detail::make_error(ErrorKind::Timeout, "the visible session did not answer in time");
      char chunk[65536];
      const ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return refusal("ended", "the visible session closed the connection without a reply");
      reply.append(chunk, static_cast<std::size_t>(n));
      if (reply.size() > max_reply_bytes) {
        return harnex_client::detail::make_error(ErrorKind::Protocol, "the reply is too long");
      }
    }
    reply.resize(reply.find('\n'));
    auto parsed = parse_reply(reply);
    if (!parsed) return harnex_client::detail::make_error(ErrorKind::Protocol, "a malformed reply line");
    if (!parsed->state.empty()) state_ = parsed->state;
    read_ending(*parsed, ending_);
    if (parsed->event == "error" && !error_reply) {
      if (parsed->code == "session_unavailable") state_ = "closed";
      return refusal(parsed->code, "the visible session refused the request: " + parsed->code);
    }
    if (parsed->event != event && !(error_reply && parsed->event == "error")) {
      return harnex_client::detail::make_error(ErrorKind::Protocol, "an unexpected reply: " + parsed->event);
    }
    return std::move(*parsed);
  }
};

// A hand-over's reply comes when control comes back: its timeout plus this.
constexpr auto handover_reply_grace = 5s;

}  // namespace

Result<HandoverOutcome> hand_over(const std::string& path, std::chrono::milliseconds timeout,
                                  const std::vector<int>& cancel_fds, std::chrono::milliseconds progress_interval,
                                  const std::function<void(std::chrono::seconds)>& progress) {
  // A call cancelled before it began hands nothing over.
  for (const int cancel : cancel_fds) {
    pollfd c{cancel, POLLIN, 0};
    if (::poll(&c, 1, 0) > 0) return harnex_client::detail::make_error(ErrorKind::Cancelled, "the hand-over was cancelled");
  }
  auto fd = connect_checked(path);
  if (!fd) return fd.error();
  if (!harnex_client::detail::write_all(fd->get(), "HANDOVER " + std::to_string(timeout.count()) + "\n")) {
    return refusal("ended", "the session closed the connection");
  }
  const auto start = Clock::now();
  const auto deadline = start + timeout + handover_reply_grace;
  auto next_progress = start + progress_interval;
  std::string reply;
  while (reply.find('\n') == std::string::npos) {
    std::vector<pollfd> p{{fd->get(), POLLIN, 0}};
    for (const int cancel : cancel_fds) p.push_back({cancel, POLLIN, 0});
    const auto now = Clock::now();
    if (progress && now >= next_progress) {
      progress(std::chrono::duration_cast<std::chrono::seconds>(now - start));
      next_progress += progress_interval;
    }
    auto until = deadline;
    if (progress) until = std::min(until, next_progress);
    const int left = harnex_client::detail::remaining_ms(until);
    if (left <= 0 && until == deadline) {
      return harnex_client::detail::make_error(ErrorKind::Timeout, "the session did not answer the hand-over in time");
    }
    const int ready = ::poll(p.data(), p.size(), std::max(left, 0));
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0 && std::any_of(p.begin() + 1, p.end(), [](const pollfd& c) { return c.revents != 0; })) {
      return harnex_client::detail::make_error(ErrorKind::Cancelled, "the hand-over was cancelled");
    }
    if (ready <= 0) continue;  // a progress tick, or the deadline (checked above)
    char chunk[4096];
    const ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return refusal("ended", "the session closed the connection without a reply");
    reply.append(chunk, static_cast<std::size_t>(n));
    if (reply.size() > max_reply_bytes) return harnex_client::detail::make_error(ErrorKind::Protocol, "the reply is too long");
  }
  reply.resize(reply.find('\n'));
  auto parsed = parse_reply(reply);
  if (!parsed) return harnex_client::detail::make_error(ErrorKind::Protocol, "a malformed reply line");
  return handover_outcome(*parsed);
}

namespace {

bool is_session_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 128 || id.substr(0, 4) != "lcs_") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

std::string visible_socket_path(std::string_view session_id) {
  if (!is_session_id(session_id)) return {};
  std::string path(socket_path_prefix);
  path += session_id;
  path += socket_path_suffix;
  return path;
}

Result<std::unique_ptr<Terminal>> attach_visible(std::string_view session_id) {
  const std::string path = visible_socket_path(session_id);
  if (path.empty()) {
    return refusal("invalid_session_id",
                   "not a visible session id: 8 to 128 characters, \"lcs_\" then letters, digits, '-' or '_'");
  }
  auto terminal = std::make_unique<AttachedTerminal>(path);
  if (auto checked = terminal->check(); !checked) return checked.error();
  return std::unique_ptr<Terminal>(std::move(terminal));
}

std::vector<std::string> attachable_visible_sessions(std::size_t limit) {
  std::vector<std::string> ids;
  DIR* dir = ::opendir("/tmp");
  if (dir == nullptr) return ids;
  const std::string_view prefix = socket_path_prefix.substr(std::string_view("/tmp/").size());
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.size() <= prefix.size() + socket_path_suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - socket_path_suffix.size()) != socket_path_suffix) {
      continue;
    }
    const std::string_view id = name.substr(prefix.size(), name.size() - prefix.size() - socket_path_suffix.size());
    if (is_session_id(id)) candidates.emplace_back(id);
  }
  ::closedir(dir);
  std::sort(candidates.begin(), candidates.end());
  for (const auto& id : candidates) {
    if (ids.size() >= limit) break;
    // The attach checks, socket and peer, before an id is shown; the
    // connection is closed without a byte sent.
    if (connect_checked(visible_socket_path(id))) ids.push_back(id);
  }
  return ids;
}

}  // namespace harnex_mcp
