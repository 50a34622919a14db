// A hidden terminal of the server's own: one harnex persistent session
// through the header-only client. Owns the harnex process (the client reaps
// it); closing ends the command.
#include <algorithm>
#include <utility>

#include "terminal.h"

extern "C" char** environ;  // NOLINT: the POSIX process environment

namespace harnex_mcp {
namespace {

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

class HiddenTerminal final : public Terminal {
 public:
  explicit HiddenTerminal(harnex_client::Session session) : session_(std::move(session)) {}

  std::string_view kind() const override { return "hidden"; }
  std::string state() const override { return session_.state(); }

  Result<void> type(std::string_view text) override {
    auto sent = session_.send(text);
    if (!sent) return sent.error();
    return {};
  }
  Result<void> keys(const std::vector<std::string>& names) override {
    auto typed = session_.keys(names);
    if (!typed) return typed.error();
    return {};
  }
  Result<Screen> poll_screen() override { return session_.poll_screen(); }
  Result<Screen> wait_screen(std::chrono::milliseconds wait) override { return session_.wait_screen(wait); }
  Result<Screen> settle(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) override {
    return session_.settle(quiet, limit);
  }
  Result<void> poll() override {
    auto polled = session_.poll();
    if (!polled) return polled.error();
    polled_ += *polled;
    return {};
  }
  Result<void> resize(unsigned columns, unsigned rows) override { return session_.resize(columns, rows); }
  std::string take_output() override { return std::exchange(polled_, std::string()) + session_.take_output(); }
  Result<void> close(bool) override {
    auto closed = session_.close();
    if (!closed) return closed.error();
    return {};
  }

 private:
  harnex_client::Session session_;
  std::string polled_;  // output poll() took from the client, not handed out yet
};

}  // namespace

Result<std::unique_ptr<Terminal>> start_hidden(const HiddenStart& start) {
  harnex_client::Options options;
  options.harnex = start.harnex;
  options.environment = command_environment();
  options.cancel_fd = start.cancel_fd;
  auto session = harnex_client::Session::start(start.argv, options);
  if (!session) return session.error();
  if (auto sized = session->resize(start.columns, start.rows); !sized) return sized.error();
  return std::unique_ptr<Terminal>(std::make_unique<HiddenTerminal>(std::move(*session)));
}

}  // namespace harnex_mcp
