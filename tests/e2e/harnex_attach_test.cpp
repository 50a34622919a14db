// `harnex --attach`: a person attaches from a tmux pane to a session whose
// control socket is up (the interactive launch of a shell, itself in a tmux
// pane of its own, driven by a controller over the socket; or a hidden
// terminal shared with --share, driven over standard input too). The
// attach pane shows the rows SCREEN reports, keys typed there reach the
// program, the detach key leaves the session running, a new attach draws
// the screen again, and a controller's INPUT requests are never split by
// the person's keys. Refusals: no session, a regular file, a symbolic
// link, another user's socket, a second client while one is attached.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pty_harness.h"
#include "test_support.h"

namespace {

using test_support::base64url;
constexpr auto decode = &test_support::from_base64url;

using namespace std::chrono_literals;
using test_support::eventually;
constexpr auto request = &test_support::unix_request;

std::string unique_id(const char* tag) {
  static std::atomic<int> counter{0};
  return std::string("lcs_e2e_") + tag + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(counter++);
}

std::string socket_path(const std::string& id) { return "/tmp/brellix-visible-" + id + ".sock"; }

std::vector<std::string> screen_rows(const std::string& reply) {
  std::vector<std::string> rows;
  const auto begin = reply.find(R"("lines":[)");
  const auto end = reply.find(']', begin);
  if (begin == std::string::npos || end == std::string::npos) return rows;
  const std::string list = reply.substr(begin + 9, end - begin - 9);
  static const std::regex row(R"re("([A-Za-z0-9_-]*)")re");
  for (std::sregex_iterator it(list.begin(), list.end(), row), stop; it != stop; ++it) {
    rows.push_back(decode(std::string((*it)[1])));
  }
  return rows;
}

std::string trimmed(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// A tmux server of its own with one pane running `command`.
class TmuxPane {
 public:
  explicit TmuxPane(const std::vector<std::string>& command, int columns = 80, int rows = 24)
      : socket_("harnex-attach-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(next_++)) {
    std::vector<std::string> words = {"new-session", "-d", "-x", std::to_string(columns), "-y",
                                      std::to_string(rows), "env", "-u", "BRELLIX_ACTIVE",
                                      "TERM=xterm-256color", "LC_ALL=C.UTF-8"};
    words.insert(words.end(), command.begin(), command.end());
    run(words);
    run({"set", "-g", "status", "off"});
  }
  ~TmuxPane() {
    const std::string path = run({"display-message", "-p", "#{socket_path}"});
    run({"kill-server"});
    if (path.size() > 1) ::unlink(path.substr(0, path.size() - 1).c_str());
  }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  std::string run(std::vector<std::string> words) const {
    words.insert(words.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    return test_support::run_process({words, {{"TMUX", std::nullopt}}, "", 20000ms}).out;
  }
  std::vector<std::string> shown() const {
    std::vector<std::string> lines;
    std::istringstream in(run({"capture-pane", "-p"}));
    for (std::string line; std::getline(in, line);) lines.push_back(trimmed(line));
    return lines;
  }
  bool shows(std::string_view text) const {
    return eventually([&] { return run({"capture-pane", "-p"}).find(text) != std::string::npos; },
                      20000ms);
  }

 private:
  static inline int next_ = 0;
  std::string socket_;
};

// The agent's terminal: the interactive launch of a shell with its control
// channel, in a pane of its own (which takes whatever it prints).
std::vector<std::string> agent_shell(const std::string& id) {
  return {"BRELLIX_VISIBLE_CONTROL=1", "BRELLIX_VISIBLE_SESSION_ID=" + id, "PS1=agent$ ",
          HARNEX_PATH, "--", "bash", "--norc", "--noprofile"};
}

// The person's pane: attaches, then says how the client ended and stays.
std::vector<std::string> person_attaching(const std::string& id) {
  return {"sh", "-c", std::string(HARNEX_PATH) + " --attach \"$0\"; echo client-ended-$?; exec sleep 600", id};
}

std::string input(const std::string& id, std::string_view bytes) {
  return "INPUT " + id + " " + base64url(bytes) + "\n";
}

// Rows SCREEN reports, as a pane shows them (blanks trimmed).
std::vector<std::string> reported_rows(const std::string& path) {
  auto rows = screen_rows(request(path, "SCREEN\n"));
  for (auto& row : rows) row = trimmed(row);
  return rows;
}

TEST(HarnexAttach, PersonSeesTypesDetachesAndAttachesAgain) {
  const std::string id = unique_id("attach");
  const std::string path = socket_path(id);
  TmuxPane agent(agent_shell(id));
  ASSERT_TRUE(agent.shows("agent$"));
  EXPECT_TRUE(request(path, input("a1", "printf '\\033[1;32mgreen\\033[0m plain\\n'; echo before-$((40+2))\n"))
                  .find(R"("inputAccepted":true)") != std::string::npos);
  ASSERT_TRUE(agent.shows("before-42"));

  {
    TmuxPane person(person_attaching(id));
    // Drawn from the model at once: what was printed before the attach shows.
    ASSERT_TRUE(person.shows("before-42"));
    EXPECT_TRUE(eventually([&] { return person.shown() == reported_rows(path); }))
        << testing::PrintToString(person.shown()) << testing::PrintToString(reported_rows(path));
    EXPECT_NE(person.run({"capture-pane", "-p", "-e"}).find("green"), std::string::npos);

    person.run({"send-keys", "-l", "echo from-pane-$((6*7))"});
    person.run({"send-keys", "Enter"});
    ASSERT_TRUE(person.shows("from-pane-42"));
    EXPECT_TRUE(agent.shows("from-pane-42"));
    EXPECT_TRUE(eventually([&] { return person.shown() == reported_rows(path); }));
    const std::string screen = request(path, "SCREEN\n");
    EXPECT_NE(screen.find(R"("personInputByteCount":24,)"), std::string::npos) << screen;

    // A second client while one is attached is refused.
    TmuxPane second(person_attaching(id));
    EXPECT_TRUE(second.shows("client-ended-69"));
    EXPECT_NE(second.run({"capture-pane", "-p", "-J"}).find("attach_busy"), std::string::npos);

    person.run({"send-keys", "C-]"});
    EXPECT_TRUE(person.shows("client-ended-0"));
  }
  // Detached: the session goes on, and a new client draws it again.
  EXPECT_NE(request(path, "POLL\n").find(R"("state":"running")"), std::string::npos);
  EXPECT_TRUE(request(path, input("a2", "echo after-detach\n")).find(R"("inputAccepted":true)") !=
              std::string::npos);
  TmuxPane again(person_attaching(id));
  ASSERT_TRUE(again.shows("after-detach"));
  EXPECT_TRUE(again.shows("from-pane-42"));
  EXPECT_TRUE(eventually([&] { return again.shown() == reported_rows(path); }));
  // The session ending ends the client, and its terminal comes back.
  EXPECT_NE(request(path, "CLOSE\n").find(R"("event":"closed")"), std::string::npos);
  EXPECT_TRUE(again.shows("client-ended-0"));
  ::unlink(path.c_str());
}

// The agent's terminal, where `cat -v` writes what it reads to `file`.
std::vector<std::string> cat_into(const std::string& file) {
  return {"sh", "-c", "stty -echo -icanon; cat -v > \"$0\"", file};
}

// 10,000 requests of one line each, sent by `send` (true when accepted),
// while the person types into an attach pane of the session `id`; then
// `close` ends it. `cat -v` wrote every request's bytes together to `file`,
// the person's keys only between requests.
void expect_requests_never_split(const std::string& id, const std::string& file,
                                 const std::function<bool(const std::string& line)>& send,
                                 const std::function<void()>& close) {
  const std::string path = socket_path(id);
  TmuxPane person(person_attaching(id));
  ASSERT_TRUE(eventually([&] { return request(path, "SCREEN\n").find(R"("columns":80)") != std::string::npos; }));
  std::atomic<bool> typing{true};
  std::thread keys([&] {
    while (typing.load()) person.run({"send-keys", "-l", "~~~~~~~~~~"});
  });
  constexpr int requests = 10000;
  int accepted = 0;
  for (int i = 0; i < requests; ++i) {
    accepted += send("INPUT r" + std::to_string(i) + " " + base64url("<0123456789abcdef>"));
  }
  typing.store(false);
  keys.join();
  EXPECT_EQ(accepted, requests);
  person.run({"send-keys", "C-]"});
  EXPECT_TRUE(person.shows("client-ended-0"));
  close();
  std::string out;
  ASSERT_TRUE(eventually([&] {
    out = test_support::run_process({{"cat", file}, {}, "", 10000ms}).out;
    return static_cast<int>(std::count(out.begin(), out.end(), '<')) == requests;
  }, 20000ms)) << out.size();
  const std::string_view whole = "<0123456789abcdef>";
  std::size_t at = 0;
  while (at < out.size()) {
    if (out[at] == '~') {
      ++at;
    } else if (out.compare(at, whole.size(), whole) == 0) {
      at += whole.size();
    } else {
      break;
    }
  }
  EXPECT_EQ(at, out.size()) << out.substr(at, 100);
  EXPECT_NE(out.find('~'), std::string::npos);
  ::unlink(file.c_str());
}

TEST(HarnexAttach, ControllerRequestsAreNeverSplitByThePersonsKeys) {
  const std::string id = unique_id("interleave");
  const std::string path = socket_path(id);
  std::vector<std::string> agent_command = {"BRELLIX_VISIBLE_CONTROL=1", "BRELLIX_VISIBLE_SESSION_ID=" + id,
                                            HARNEX_PATH, "--"};
  for (auto& word : cat_into("/tmp/" + id + ".out")) agent_command.push_back(word);
  TmuxPane agent(agent_command);
  ASSERT_TRUE(eventually([&] { return request(path, "POLL\n").find("poll") != std::string::npos; }));
  expect_requests_never_split(
      id, "/tmp/" + id + ".out",
      [&](const std::string& line) {
        return request(path, line + "\n").find(R"("inputAccepted":true)") != std::string::npos;
      },
      [&] { EXPECT_NE(request(path, "CLOSE\n").find("closed"), std::string::npos); });
  ::unlink(path.c_str());
}

// Sends HANDOVER on a connection of its own, kept open for its answer, and
// returns that connection once the hand-over waits (a second one is then
// refused as pending, which types nothing); -1 when it could not be sent.
int hand_over(const std::string& path) {
  const int fd = test_support::connect_unix(path);
  if (fd < 0) return -1;
  if (::send(fd, "HANDOVER 600000\n", 16, MSG_NOSIGNAL) != 16 ||
      !eventually([&] { return request(path, "HANDOVER 1\n").find("handover_pending") != std::string::npos; })) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string error_line(std::string_view code) {
  return R"({"component":"harnex","mode":"persistent-session","event":"error","ok":false,"code":")" +
         std::string(code) + R"(","redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})" "\n";
}

const std::string given_back_line =
    R"({"component":"harnex","mode":"persistent-session","event":"handover","ok":true,"handoverEnd":"given_back","personTyped":true,"redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})"
    "\n";

// The person attaches to `id`, types the password at the prompt and
// detaches, which gives the keyboard back: what the hand-over's connection
// then gets (it is closed).
std::string person_types_password(const std::string& id, int handover) {
  {
    TmuxPane person(person_attaching(id));
    EXPECT_TRUE(person.shows("Password:"));
    person.run({"send-keys", "-l", "hunter2-secret"});
    person.run({"send-keys", "Enter"});
    EXPECT_TRUE(person.shows("password-ok"));
    person.run({"send-keys", "C-]"});
    EXPECT_TRUE(person.shows("client-ended-0"));
  }
  return test_support::read_to_close(handover);
}

// The agent hands the password prompt over; the person types the password
// in the attach pane and detaches, which gives the keyboard back: the
// program got it, and neither a reply nor the recording holds it.
TEST(HarnexAttach, PasswordHandedOverTypedInTheAttachPaneAndGivenBack) {
  const std::string id = unique_id("password");
  const std::string path = socket_path(id);
  const std::string cast = "/tmp/" + id + ".cast";
  TmuxPane agent({"BRELLIX_VISIBLE_CONTROL=1", "BRELLIX_VISIBLE_SESSION_ID=" + id, "PS1=agent$ ",
                  HARNEX_PATH, "--record", cast, "--record-input", "--", "bash", "--norc",
                  "--noprofile"});
  ASSERT_TRUE(agent.shows("agent$"));
  ASSERT_NE(request(path, input("p1", "stty -echo; printf 'Password: '; read pw; stty echo; echo; "
                                      "[ \"$pw\" = \"$(printf 'h%sr2-s%s' unte ecret)\" ] && echo password-ok\n"))
                .find(R"("inputAccepted":true)"),
            std::string::npos);
  ASSERT_TRUE(agent.shows("Password:"));

  const int handover = hand_over(path);
  ASSERT_GE(handover, 0);
  EXPECT_EQ(request(path, input("p2", "x")), error_line("person_has_control"));
  EXPECT_EQ(person_types_password(id, handover), given_back_line);
  // Control is back; the agent's results hold nothing of the password.
  std::string seen = request(path, "POLL\n");
  EXPECT_TRUE(request(path, input("p3", "exit\n")).find(R"("inputAccepted":true)") != std::string::npos);
  std::string recording;
  ASSERT_TRUE(eventually([&] {
    recording = test_support::run_process({{"cat", cast}, {}, "", 10000ms}).out;
    return agent.run({"list-sessions"}).empty();
  }, 20000ms));
  recording = test_support::run_process({{"cat", cast}, {}, "", 10000ms}).out;
  EXPECT_EQ(recording.find("hunter2"), std::string::npos) << recording;
  EXPECT_NE(recording.find("password-ok"), std::string::npos);
  for (auto& row : screen_rows(seen)) EXPECT_EQ(row.find("hunter2"), std::string::npos);
  EXPECT_EQ(seen.find(base64url("hunter2")), std::string::npos);
  ::unlink(cast.c_str());
  ::unlink(path.c_str());
}

// A client that attaches and never reads holds nothing up: the program's
// flood goes on, the session answers, and once the client is 4 MiB behind
// it is dropped, so the next attach is taken, not refused as busy.
TEST(HarnexAttach, ClientThatNeverReadsIsDroppedNotWaitedFor) {
  const std::string id = unique_id("slow");
  const std::string path = socket_path(id);
  TmuxPane agent({"BRELLIX_VISIBLE_CONTROL=1", "BRELLIX_VISIBLE_SESSION_ID=" + id, HARNEX_PATH, "--",
                  "sh", "-c", "read go; head -c 16000000 /dev/zero | tr '\\0' x; echo flood-done; exec sleep 600"});
  ASSERT_TRUE(eventually([&] { return request(path, "POLL\n").find("poll") != std::string::npos; }));
  const auto connect_attach = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    (void)::send(fd, "ATTACH 80 24\n", 13, MSG_NOSIGNAL);
    return fd;
  };
  // The first line of an attach's answer.
  const auto answer_line = [](int fd) {
    std::string line;
    char c = 0;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 15000) != 1 || ::read(fd, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  };
  const int stalled = connect_attach();
  ASSERT_GE(stalled, 0);
  EXPECT_NE(answer_line(stalled).find(R"("event":"attached")"), std::string::npos);
  EXPECT_NE(request(path, input("s1", "go\n")).find(R"("inputAccepted":true)"), std::string::npos);
  EXPECT_TRUE(agent.shows("flood-done"));
  const int next = connect_attach();
  ASSERT_GE(next, 0);
  EXPECT_NE(answer_line(next).find(R"("event":"attached")"), std::string::npos);
  ::close(next);
  ::close(stalled);
  EXPECT_NE(request(path, "CLOSE\n").find("closed"), std::string::npos);
  ::unlink(path.c_str());
}

// A hidden terminal shared with --share: its own controller on standard
// input and output, the socket and a person's attach pane at once.
class SharedHidden {
 public:
  SharedHidden(const std::string& id, std::vector<std::string> extra = {},
               std::vector<std::string> command = {"bash", "--norc", "--noprofile"})
      : process_(launch(id, std::move(extra), std::move(command))) {
    const auto started = process_.read_line(10000ms);
    EXPECT_TRUE(started && started->find(R"("event":"started")") != std::string::npos)
        << started.value_or("<none>");
  }
  std::string ask(std::string_view line) {
    EXPECT_TRUE(process_.write(std::string(line) + "\n"));
    return process_.read_line(20000ms).value_or("<no reply>");
  }
  // Polls on standard input until the output collected holds `text`.
  bool output_shows(std::string_view text) {
    return eventually([&] {
      output_ += test_support::poll_frames_text(ask("POLL"));
      return output_.find(text) != std::string::npos;
    }, 20000ms);
  }
  std::vector<std::string> rows() {
    auto rows = screen_rows(ask("SCREEN"));
    for (auto& row : rows) row = trimmed(row);
    return rows;
  }
  const std::string& output() const { return output_; }
  test_support::SpawnedProcess& process() { return process_; }

 private:
  static test_support::ProcessLaunch launch(const std::string& id, std::vector<std::string> extra,
                                            std::vector<std::string> command) {
    test_support::ProcessLaunch launch;
    launch.argv = {HARNEX_PATH, "--persistent-session-json", "--share", id};
    launch.argv.insert(launch.argv.end(), extra.begin(), extra.end());
    launch.argv.push_back("--");
    launch.argv.insert(launch.argv.end(), command.begin(), command.end());
    launch.env = {{"BRELLIX_ACTIVE", std::nullopt}, {"PS1", "agent$ "}, {"TERM", "xterm-256color"}};
    return launch;
  }

  test_support::SpawnedProcess process_;
  std::string output_;
};

TEST(HarnexAttach, HiddenTerminalSharedWithAPerson) {
  const std::string id = unique_id("hidden");
  const std::string path = socket_path(id);
  SharedHidden agent(id);
  ASSERT_TRUE(agent.output_shows("agent$"));
  EXPECT_NE(agent.ask("INPUT a1 " + base64url("printf '\\033[1;32mgreen\\033[0m plain\\n'; echo before-$((40+2))\n"))
                .find(R"("inputAccepted":true)"),
            std::string::npos);
  ASSERT_TRUE(agent.output_shows("before-42"));
  // The socket serves the same terminal, beside standard input.
  EXPECT_TRUE(eventually([&] { return reported_rows(path) == agent.rows(); }));
  EXPECT_NE(request(path, input("s1", "echo socket-$((7*6))\n")).find(R"("inputAccepted":true)"),
            std::string::npos);
  ASSERT_TRUE(agent.output_shows("socket-42"));
  EXPECT_NE(test_support::poll_frames_text(request(path, "POLL\n")).find("before-42"), std::string::npos);

  {
    TmuxPane person(person_attaching(id));
    ASSERT_TRUE(person.shows("socket-42"));
    EXPECT_TRUE(eventually([&] { return person.shown() == agent.rows(); }))
        << testing::PrintToString(person.shown()) << testing::PrintToString(agent.rows());
    EXPECT_NE(person.run({"capture-pane", "-p", "-e"}).find("green"), std::string::npos);
    person.run({"send-keys", "-l", "echo from-pane-$((6*7))"});
    person.run({"send-keys", "Enter"});
    ASSERT_TRUE(person.shows("from-pane-42"));
    // The controller's own frames hold what the person typed: nothing was
    // taken from them by the socket or the attach client.
    EXPECT_TRUE(agent.output_shows("from-pane-42"));
    EXPECT_NE(agent.output().find("socket-42"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return person.shown() == agent.rows(); }));
    const std::string screen = agent.ask("SCREEN");
    EXPECT_NE(screen.find(R"("personInputByteCount":24,"controllerInputByteCount":)"), std::string::npos)
        << screen;
    person.run({"send-keys", "C-]"});
    EXPECT_TRUE(person.shows("client-ended-0"));
  }
  // Detached: the terminal goes on, and a new client draws it again; the
  // program's exit ends that client.
  EXPECT_NE(agent.ask("INPUT a2 " + base64url("echo after-detach\n")).find(R"("inputAccepted":true)"),
            std::string::npos);
  TmuxPane again(person_attaching(id));
  ASSERT_TRUE(again.shows("after-detach"));
  EXPECT_TRUE(eventually([&] { return again.shown() == agent.rows(); }));
  EXPECT_NE(agent.ask("INPUT a3 " + base64url("exit 3\n")).find(R"("inputAccepted":true)"),
            std::string::npos);
  EXPECT_TRUE(again.shows("client-ended-0"));
  EXPECT_TRUE(eventually([&] { return agent.ask("POLL").find(R"("state":"exited")") != std::string::npos; }));
  EXPECT_NE(request(path, "SCREEN\n").find(R"("state":"exited")"), std::string::npos);
  EXPECT_NE(agent.ask("CLOSE").find(R"("event":"closed")"), std::string::npos);
  EXPECT_EQ(agent.process().wait(10000ms), 0);
  // Once the terminal's controller is gone, the socket answers no more.
  EXPECT_EQ(request(path, "POLL\n").find(R"("event":"poll")"), std::string::npos);
  ::unlink(path.c_str());
}

// The password prompt of a hidden shared terminal handed to the person:
// its own controller's input is refused meanwhile, the person types in the
// attach pane and detaches; neither controller nor the recording sees it.
TEST(HarnexAttach, HiddenTerminalHandsThePasswordOver) {
  const std::string id = unique_id("hidden_password");
  const std::string path = socket_path(id);
  const std::string cast = "/tmp/" + id + ".cast";
  {
    SharedHidden agent(id, {"--record", cast, "--record-input"});
    ASSERT_TRUE(agent.output_shows("agent$"));
    ASSERT_NE(agent.ask("INPUT p1 " + base64url("stty -echo; printf 'Password: '; read pw; stty echo; echo; "
                                                "[ \"$pw\" = \"$(printf 'h%sr2-s%s' unte ecret)\" ] && echo password-ok\n"))
                  .find(R"("inputAccepted":true)"),
              std::string::npos);
    ASSERT_TRUE(agent.output_shows("Password:"));
    const int handover = hand_over(path);
    ASSERT_GE(handover, 0);
    EXPECT_EQ(agent.ask("INPUT p2 eA") + "\n", error_line("person_has_control"));
    EXPECT_NE(agent.ask("KEYS p3 Enter").find(R"("code":"person_has_control")"), std::string::npos);
    EXPECT_EQ(person_types_password(id, handover), given_back_line);
    // Control is back (the refused id is free again).
    EXPECT_NE(agent.ask("INPUT p2 " + base64url("echo back\n")).find(R"("inputAccepted":true)"), std::string::npos);
    ASSERT_TRUE(agent.output_shows("back\r\n"));
    EXPECT_NE(agent.output().find("password-ok"), std::string::npos);
    EXPECT_EQ(agent.output().find("hunter2"), std::string::npos);
    for (const auto& row : agent.rows()) EXPECT_EQ(row.find("hunter2"), std::string::npos);
    EXPECT_NE(agent.ask("CLOSE").find(R"("event":"closed")"), std::string::npos);
    EXPECT_EQ(agent.process().wait(10000ms), 0);
  }
  const std::string recording = test_support::run_process({{"cat", cast}, {}, "", 10000ms}).out;
  EXPECT_EQ(recording.find("hunter2"), std::string::npos) << recording;
  EXPECT_NE(recording.find("password-ok"), std::string::npos);
  ::unlink(cast.c_str());
  ::unlink(path.c_str());
}

// The socket is served while the terminal's own controller waits in a
// WAIT or a SETTLE; the program's exit ends a waiting hand-over.
TEST(HarnexAttach, HiddenTerminalsSocketIsServedDuringWaitsAndExitEndsAHandover) {
  const std::string id = unique_id("hidden_waits");
  const std::string path = socket_path(id);
  SharedHidden agent(id, {}, {"sh", "-c", "while read x; do echo got-$x; [ \"$x\" = bye ] && exit; done"});
  ASSERT_TRUE(eventually([&] { return request(path, "POLL\n").find(R"("event":"poll")") != std::string::npos; }));
  // A WAIT for output: the socket answers meanwhile, and its INPUT's echo
  // ends the WAIT.
  ASSERT_TRUE(agent.process().write("WAIT 20000\n"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(request(path, "SCREEN\n").find(R"("event":"screen")"), std::string::npos);
  EXPECT_NE(request(path, "HISTORY 0 1\n").find(R"("event":"history")"), std::string::npos);
  EXPECT_NE(request(path, input("w1", "one\n")).find(R"("inputAccepted":true)"), std::string::npos);
  auto reply = agent.process().read_line(20000ms);
  ASSERT_TRUE(reply.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10000ms);
  EXPECT_NE(test_support::poll_frames_text(*reply).find("one"), std::string::npos) << *reply;  // the echo, at least
  // A SETTLE (quiet for 1.5 s): the socket answers before it does.
  ASSERT_TRUE(agent.process().write("SETTLE 1500 20000\n"));
  start = std::chrono::steady_clock::now();
  EXPECT_NE(request(path, "SCREEN\n").find(R"("event":"screen")"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  reply = agent.process().read_line(20000ms);
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find(R"("settled":true)"), std::string::npos) << *reply;
  const int handover = hand_over(path);
  ASSERT_GE(handover, 0);
  // Input the person types ends the program: the hand-over answers exited.
  {
    TmuxPane person(person_attaching(id));
    ASSERT_TRUE(eventually([&] { return request(path, "SCREEN\n").find(R"("columns":80)") != std::string::npos; }));
    person.run({"send-keys", "-l", "bye"});
    person.run({"send-keys", "Enter"});
    EXPECT_TRUE(person.shows("client-ended-0"));
  }
  EXPECT_EQ(test_support::read_to_close(handover),
            R"({"component":"harnex","mode":"persistent-session","event":"handover","ok":true,"handoverEnd":"exited","personTyped":true,"redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})"
            "\n");
  EXPECT_NE(agent.ask("CLOSE").find(R"("event":"closed")"), std::string::npos);
  EXPECT_EQ(agent.process().wait(10000ms), 0);
  ::unlink(path.c_str());
}

// The same for a hidden shared terminal's own controller, whose INPUT comes
// on standard input.
TEST(HarnexAttach, HiddenTerminalsRequestsAreNeverSplitByThePersonsKeys) {
  const std::string id = unique_id("hidden_interleave");
  const std::string file = "/tmp/" + id + ".out";
  SharedHidden agent(id, {}, cat_into(file));
  expect_requests_never_split(
      id, file,
      [&](const std::string& line) { return agent.ask(line).find(R"("inputAccepted":true)") != std::string::npos; },
      [&] {
        EXPECT_NE(agent.ask("CLOSE").find(R"("event":"closed")"), std::string::npos);
        EXPECT_EQ(agent.process().wait(10000ms), 0);
      });
  ::unlink(socket_path(id).c_str());
}

// Refused attaches: a line on standard error with the code, status 69, the
// person's terminal as it was.
TEST(HarnexAttach, RefusesWhatIsNotThisUsersLiveSession) {
  struct Case {
    const char* name;
    std::string setup;  // a shell command making the path (its id is $1)
    const char* code;
  };
  const std::vector<Case> cases = {
      {"nothing there", "true", "no_session"},
      {"regular file", "touch \"$1\"", "not_a_socket"},
      {"symbolic link", "ln -s /dev/null \"$1\"", "socket_is_symlink"},
      {"socket nobody serves", "python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' \"$1\"",
       "no_session"},
      {"another user's socket",
       "python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' \"$1\" && chown 65534 \"$1\"",
       "socket_not_owned"},
  };
  for (const auto& c : cases) {
    const std::string id = unique_id("refuse");
    const std::string path = socket_path(id);
    ::unlink(path.c_str());
    ASSERT_EQ(test_support::run_process({{"sh", "-c", c.setup, "sh", path}, {}, "", 10000ms}).status, 0)
        << c.name;
    test_support::PtyProgram client(
        test_support::PtyProgramLaunch{{"sh", "-c", std::string(HARNEX_PATH) + " --attach \"$0\" 2>&1", id}, {}, 80, 24});
    ASSERT_TRUE(client.started());
    EXPECT_TRUE(client.wait_for_output(std::string(R"("mode":"attach","event":"error","ok":false,"code":")") + c.code))
        << c.name;
    EXPECT_EQ(client.wait(), 69) << c.name;
    ::unlink(path.c_str());
  }
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"--attach"}, {"--attach", "bad id"}, {"--attach", "lcs_x"},
                                             {"--attach", "lcs_okayid", "--detach-key", "x"},
                                             {"--attach", "lcs_okayid", "--detach-key"},
                                             {"--attach", "lcs_okayid", "extra"}}) {
    std::vector<std::string> argv = {HARNEX_PATH};
    argv.insert(argv.end(), words.begin(), words.end());
    EXPECT_EQ(test_support::run_process({argv, {}, "", 10000ms}).status, 64)
        << testing::PrintToString(words);
  }
  // Inside a harnex session (the recursion guard set), attaching is allowed:
  // it reaches the socket check.
  const auto guarded = test_support::run_process(
      {{HARNEX_PATH, "--attach", "lcs_nobody_here_0"}, {{"BRELLIX_ACTIVE", "1"}}, "", 10000ms});
  EXPECT_EQ(guarded.status, 69);
  EXPECT_NE(guarded.err.find("not_a_terminal"), std::string::npos) << guarded.err;
}

}  // namespace
