// A hidden terminal of the server's own: one `harnex --persistent-session-json`
// child, driven over its standard input and output. Owns the harnex process
// and its three pipes; closing (or destroying) ends the command and reaps
// harnex, bounded.
//
// harnex answers requests one at a time and in order. A wait whose caller
// gives up (cancelled) leaves its replies unread: they are counted as owed
// and read, output and all, before the next request is written, so no byte
// of output is lost and requests and replies stay in step.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "harnex_reply.h"
#include "terminal.h"

extern "C" char** environ;  // NOLINT: the POSIX process environment

namespace harnex_mcp {
namespace {

namespace detail = harnex_client::detail;
using detail::Clock;
using detail::Fd;
using namespace std::chrono_literals;

// Bound on every reply that is not a wait, and on reaping harnex.
constexpr auto reply_timeout = 5s;
// Extra time harnex gets to answer a WAIT beyond the wait itself.
constexpr auto wait_reply_grace = 1s;
constexpr long max_wait_ms = 60000;
// One INPUT carries at most this many bytes (harnex ends a session on more).
constexpr std::size_t max_input_bytes = 8192;

// Variables a harnex session gives its command that must not reach the
// harnex of a hidden terminal: the recursion guard (a hidden terminal is a
// new terminal, not a harnex inside its own session) and the visible
// launch's control switch and id (a hidden terminal is not the person's).
constexpr std::string_view withheld_variables[] = {"BRELLIX_ACTIVE=", "BRELLIX_VISIBLE_CONTROL=",
                                                   "BRELLIX_VISIBLE_SESSION_ID="};

// The command's environment: the server's without the variables above, and
// a TERM that matches the terminal model when the server has none (an agent
// host often starts its servers with a bare environment).
std::vector<std::string> command_environment() {
  std::vector<std::string> env;
  bool has_term = false;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto withheld = [&](std::string_view prefix) { return entry.rfind(prefix, 0) == 0; };
    if (std::any_of(std::begin(withheld_variables), std::end(withheld_variables), withheld)) continue;
    has_term = has_term || entry.rfind("TERM=", 0) == 0;
    env.emplace_back(entry);
  }
  if (!has_term) env.emplace_back("TERM=xterm-256color");
  return env;
}

Error protocol_error(std::string message, std::string code = {}) {
  Error e = detail::make_error(ErrorKind::Protocol, std::move(message));
  e.code = std::move(code);
  return e;
}

class HiddenTerminal final : public Terminal {
 public:
  HiddenTerminal() = default;
  HiddenTerminal(const HiddenTerminal&) = delete;
  HiddenTerminal& operator=(const HiddenTerminal&) = delete;
  ~HiddenTerminal() override { static_cast<void>(close(false)); }

  // Spawns harnex and reads its started line. Errors: see start_hidden().
  // With `live` (a harnex that reads all the time), the terminal also starts
  // at `columns` x `rows`, so the program never sees another size first.
  Result<void> spawn(const HiddenStart& start, bool live) {
    const auto& command = start.argv;
    const auto& harnex = start.harnex;
    Fd in_read, in_write, out_read, out_write, err_read, err_write;
    if (!detail::make_pipe(in_read, in_write) || !detail::make_pipe(out_read, out_write) ||
        !detail::make_pipe(err_read, err_write)) {
      return detail::make_error(ErrorKind::SessionEnded, "no pipes for harnex could be made");
    }
    std::vector<std::string> args{harnex, "--persistent-session-json"};
    if (live) {
      args.emplace_back("--keep-reading");
      args.emplace_back("--size");
      args.push_back(std::to_string(start.columns) + "x" + std::to_string(start.rows));
    }
    if (!start.record.empty()) {
      args.emplace_back("--record");
      args.push_back(start.record);
      if (start.record_input) args.emplace_back("--record-input");
    }
    if (!start.share_id.empty()) {
      args.emplace_back("--share");
      args.push_back(start.share_id);
      control_socket_ = visible_socket_path(start.share_id);
    }
    args.emplace_back("--");
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = command_environment();
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    // harnex starts with no signal blocked, whatever the calling thread blocks.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK));
    pid_t spawned = -1;
    const int rc = ::posix_spawnp(&spawned, harnex.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      Error e = detail::make_error(ErrorKind::SessionEnded, "harnex could not be run");
      e.exit_status = 127;
      return e;
    }
    pid_ = spawned;
    // Only harnex keeps its ends: the end of its standard output is then
    // seen as soon as it exits (a refused option, a refused recording).
    in_read.reset();
    out_write.reset();
    err_write.reset();
    in_ = std::move(in_write);
    out_ = std::move(out_read);
    err_ = std::move(err_read);
    auto started = read_reply(Clock::now() + reply_timeout, {});
    if (!started) return started.error();
    if (auto taken = absorb(*started); !taken) return taken.error();
    return expect(*started, "started");
  }

  std::string_view kind() const override { return "hidden"; }
  std::string state() const override { return state_; }
  Ending ending() const override { return ending_; }
  std::uint64_t output_count() const override { return output_count_; }

  Result<void> type(std::string_view text) override {
    bool first = true;
    while (!text.empty()) {
      // Between chunks, a POLL takes in what the program printed meanwhile:
      // a program whose output nobody reads stops reading its input.
      std::vector<std::string> lines;
      if (!first) lines.emplace_back("POLL");
      first = false;
      if (state_ != "running") return detail::make_error(ErrorKind::ChildExited, "the program has exited");
      const std::string_view chunk = text.substr(0, max_input_bytes);
      text.remove_prefix(chunk.size());
      lines.push_back("INPUT " + next_input_id() + " " + detail::base64url_encode(chunk));
      auto replies = exchange(lines, Clock::now() + reply_timeout, {});
      if (!replies) return replies.error();
      if (auto ok = expect(replies->back(), "input"); !ok) return ok.error();
    }
    return {};
  }

  Result<void> keys(const std::vector<std::string>& names) override {
    if (names.empty() || !std::all_of(names.begin(), names.end(), detail::is_key_word)) {
      return protocol_error("a key name is empty or holds white space", "invalid_key");
    }
    if (state_ != "running") return detail::make_error(ErrorKind::ChildExited, "the program has exited");
    std::string line = "KEYS " + next_input_id();
    for (const auto& name : names) line += " " + name;
    auto replies = exchange({line}, Clock::now() + reply_timeout, {});
    if (!replies) return replies.error();
    return expect(replies->back(), "input");
  }

  Result<Screen> poll_screen(bool styles) override {
    auto replies = exchange({"POLL", screen_request(styles)}, Clock::now() + reply_timeout, {});
    if (!replies) return replies.error();
    return screen_or_plain(replies->back(), styles);
  }

  Result<Screen> wait_screen(std::chrono::milliseconds wait, bool styles,
                             const std::vector<int>& cancel_fds) override {
    const long ms = std::clamp<long>(static_cast<long>(wait.count()), 1, max_wait_ms);
    auto replies = exchange({"WAIT " + std::to_string(ms), screen_request(styles)},
                            Clock::now() + std::chrono::milliseconds(ms) + wait_reply_grace + reply_timeout,
                            cancel_fds);
    if (!replies) return replies.error();
    return screen_or_plain(replies->back(), styles);
  }

  Result<void> poll() override {
    auto replies = exchange({"POLL"}, Clock::now() + reply_timeout, {});
    if (!replies) return replies.error();
    return expect(replies->back(), "poll");
  }

  Result<void> resize(unsigned columns, unsigned rows) override {
    auto replies = exchange({"RESIZE " + std::to_string(columns) + " " + std::to_string(rows)},
                            Clock::now() + reply_timeout, {});
    if (!replies) return replies.error();
    return expect(replies->back(), "resize");
  }

  Result<History> history(std::uint64_t first, std::size_t count) override {
    auto replies = exchange({"HISTORY " + std::to_string(first) + " " + std::to_string(count)},
                            Clock::now() + reply_timeout, {});
    if (!replies) return replies.error();
    const Reply& reply = replies->back();
    if (reply.event == "error") return protocol_error("this harnex keeps no history", "not_supported");
    if (auto ok = expect(reply, "history"); !ok) return ok.error();
    History rows;
    if (!read_history(reply, rows)) return protocol_error("a history reply without its members");
    return rows;
  }

  std::string take_output() override { return std::exchange(output_, std::string()); }
  const std::string& control_socket() const override { return control_socket_; }

  Result<MarkOutcome> mark(std::string_view label) override {
    auto replies = exchange({"MARK " + std::string(label)}, Clock::now() + reply_timeout, {});
    if (!replies) return replies.error();
    return mark_outcome(replies->back());
  }

  Result<void> close(bool) override {
    if (pid_ < 0) return {};
    const auto deadline = Clock::now() + reply_timeout;
    std::optional<Error> failed;
    if (broken_.empty()) {
      auto replies = exchange({"CLOSE"}, deadline, {});
      if (replies && replies->back().event == "closed") {
        state_ = "closed";
        broken_ = "the session is closed";
      } else if (!replies) {
        failed = replies.error();
      }
    }
    reap(deadline);
    if (failed && failed->kind != ErrorKind::SessionEnded) return *failed;
    return {};
  }

 private:
  pid_t pid_ = -1;  // harnex; reaped by close() or the destructor
  std::string control_socket_;  // set before the terminal is handed out, then never changed
  Fd in_, out_, err_;
  std::string pending_;  // bytes of harnex's output past the last whole line
  std::string output_;   // terminal output taken in and not handed out
  std::uint64_t output_count_ = 0;
  std::string state_ = "running";
  Ending ending_;
  std::uint64_t next_id_ = 1;
  std::string broken_;  // why no further request may be sent; empty: usable
  // Replies to requests whose caller gave up, read before the next request.
  std::size_t owed_ = 0;
  Clock::time_point owed_deadline_;

  bool styles_refused_ = false;  // this harnex answers SCREEN styles with invalid_command

  std::string next_input_id() { return "i" + std::to_string(next_id_++); }

  std::string screen_request(bool styles) const { return styles && !styles_refused_ ? "SCREEN styles" : "SCREEN"; }

  // A harnex without styles refuses SCREEN styles: the plain screen then.
  Result<Screen> screen_or_plain(const Reply& reply, bool styles) {
    if (styles && !styles_refused_ && reply.event == "error" && reply.code == "invalid_command") {
      styles_refused_ = true;
      auto plain = exchange({"SCREEN"}, Clock::now() + reply_timeout, {});
      if (!plain) return plain.error();
      return to_screen(plain->back());
    }
    return to_screen(reply);
  }

  Result<void> expect(const Reply& reply, std::string_view event) {
    if (reply.event == "error") {
      return protocol_error("harnex refused the request: " + reply.code, reply.code);
    }
    if (reply.event != event) return protocol_error("expected a " + std::string(event) + " reply, got " + reply.event);
    return {};
  }

  Result<Screen> to_screen(const Reply& reply) {
    if (auto ok = expect(reply, "screen"); !ok) return ok.error();
    Screen screen;
    if (!read_screen(reply, screen)) return protocol_error("a screen reply without its members");
    if (screen.state.empty()) screen.state = state_;
    return screen;
  }

  // Takes in what a reply says about the session: output, state, ending.
  Result<void> absorb(const Reply& reply) {
    if (!reply.state.empty()) state_ = reply.state;
    read_ending(reply, ending_);
    if (reply.event == "poll") {
      const std::size_t before = output_.size();
      if (!append_frames(reply, output_)) return protocol_error("a frame that is not base64url");
      output_count_ += output_.size() - before;
    }
    return {};
  }

  // Writes the request lines in one write and reads one reply to each, in
  // order. With `cancel_fds`, gives up (Cancelled) as soon as one of them is
  // readable; the replies not read yet are then owed.
  Result<std::vector<Reply>> exchange(const std::vector<std::string>& lines, Clock::time_point deadline,
                                      const std::vector<int>& cancel_fds) {
    if (pid_ < 0 || !broken_.empty()) {
      return detail::make_error(ErrorKind::SessionEnded, "no request possible: " + broken_);
    }
    while (owed_ > 0) {
      auto owed = read_reply(owed_deadline_, {});
      if (!owed) return owed.error();
      --owed_;
      if (auto taken = absorb(*owed); !taken) return taken.error();
    }
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    if (!detail::write_all(in_.get(), text)) return ended("harnex stopped reading requests");
    std::vector<Reply> replies;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto reply = read_reply(deadline, cancel_fds);
      if (!reply) {
        if (reply.error().kind == ErrorKind::Cancelled) {
          owed_ = lines.size() - i;
          owed_deadline_ = deadline;
        }
        return reply.error();
      }
      if (auto taken = absorb(*reply); !taken) return taken.error();
      replies.push_back(std::move(*reply));
    }
    return replies;
  }

  Result<Reply> read_reply(Clock::time_point deadline, const std::vector<int>& cancel_fds) {
    std::size_t newline;
    while ((newline = pending_.find('\n')) == std::string::npos) {
      std::vector<pollfd> p{{out_.get(), POLLIN, 0}};
      for (const int fd : cancel_fds) p.push_back({fd, POLLIN, 0});
      const int left = detail::remaining_ms(deadline);
      const int ready = left > 0 ? ::poll(p.data(), p.size(), left) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0 && std::any_of(p.begin() + 1, p.end(), [](const pollfd& c) { return c.revents != 0; })) {
        return detail::make_error(ErrorKind::Cancelled, "the wait was cancelled");
      }
      if (ready <= 0) {
        broken_ = "harnex did not answer in time";
        return detail::make_error(ErrorKind::Timeout, broken_);
      }
      char chunk[65536];
      const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ended("harnex ended the session");
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
    auto reply = parse_reply(std::string_view(pending_).substr(0, newline));
    pending_.erase(0, newline + 1);
    if (!reply) {
      broken_ = "harnex wrote a malformed line";
      return protocol_error(broken_);
    }
    return std::move(*reply);
  }

  // harnex is gone or going: reap it (bounded) and say how it ended.
  Error ended(std::string message) {
    broken_ = "harnex has ended";
    const int status = reap(Clock::now() + reply_timeout);
    if (state_ == "running") state_ = "exited";
    Error e = detail::make_error(ErrorKind::SessionEnded, std::move(message));
    e.exit_status = status;
    e.stderr_line = read_stderr();
    e.message += " (exit status " + std::to_string(status) + (e.stderr_line.empty() ? ")" : ": " + e.stderr_line + ")");
    return e;
  }

  // harnex has exited, so its error pipe holds all it wrote unless the
  // command kept a copy open: only what is there is read.
  std::string read_stderr() {
    std::string text;
    while (err_.get() >= 0 && text.size() < 4096) {
      pollfd p{err_.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::read(err_.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  // Ends and collects harnex by `deadline`: its standard input is closed
  // (it then closes the session on its own), the end of its standard
  // output marks its exit, and the status is collected. There is no portable
  // descriptor for a child's exit, so the status is tried in 1 ms pauses,
  // which matter only between the pipe's end and the exit. Past the
  // deadline harnex is killed; SIGKILL cannot be ignored, so the final
  // blocking wait returns. Returns the decoded status.
  int reap(Clock::time_point deadline) {
    if (pid_ < 0) return -1;
    in_.reset();
    char sink[4096];
    while (out_.get() >= 0) {
      pollfd p{out_.get(), POLLIN, 0};
      const int left = detail::remaining_ms(deadline);
      const int ready = left > 0 ? ::poll(&p, 1, left) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = ::read(out_.get(), sink, sizeof sink);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) {
        status = -1;
        break;
      }
      if (r == 0 && Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      if (r == 0) {
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
      }
    }
    pid_ = -1;
    out_.reset();
    if (broken_.empty()) broken_ = "harnex has ended";
    return status < 0 ? -1 : detail::decode_wait_status(status);
  }
};

}  // namespace

Result<std::unique_ptr<Terminal>> start_hidden(const HiddenStart& start) {
  auto terminal = std::make_unique<HiddenTerminal>();
  if (auto spawned = terminal->spawn(start, start.keep_reading); !spawned) {
    return spawned.error();
  }
  // An older harnex starts at 80x24 and is resized at once.
  if (!start.keep_reading) {
    if (auto sized = terminal->resize(start.columns, start.rows); !sized) return sized.error();
  }
  return std::unique_ptr<Terminal>(std::move(terminal));
}

}  // namespace harnex_mcp
