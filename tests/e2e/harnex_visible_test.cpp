// The visible launch as a user meets it: harnex on a terminal that the test
// opens (so raw mode really happens), keystrokes typed into that terminal,
// a controller on the real control socket, and the terminal's attributes
// read back after every way out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pty_harness.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::PtyProgram;
using test_support::PtyProgramLaunch;

constexpr std::string_view closed_line =
    R"({"component":"harnex","mode":"persistent-session","event":"closed","ok":true,"state":"closed",)"
    R"("persistentSession":true,"redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})"
    "\n";

std::string unique_id(const char* tag) {
  static std::atomic<int> counter{0};
  return std::string("lcs_e2e_") + tag + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(counter++);
}

std::string socket_path(const std::string& id) { return "/tmp/brellix-visible-" + id + ".sock"; }

// One request, one reply: everything the server sends until it closes.
constexpr auto request = &test_support::unix_request;

bool serving(const std::string& path) {
  return eventually([&] { return request(path, "POLL\n").find(R"("event":"poll")") != std::string::npos; },
                    10000ms);
}

// Every frame's bytes of a poll reply, decoded.
std::string poll_text(const std::string& reply) { return test_support::poll_frames_text(reply); }

PtyProgramLaunch visible(const std::string& id, std::vector<std::string> command) {
  PtyProgramLaunch proc;
  proc.argv = {HARNEX_PATH, "--"};
  proc.argv.insert(proc.argv.end(), command.begin(), command.end());
  proc.env = {{"BRELLIX_VISIBLE_CONTROL", "1"},
              {"BRELLIX_VISIBLE_SESSION_ID", id},
              {"BRELLIX_ACTIVE", std::nullopt}};
  return proc;
}

bool in_raw_mode(const PtyProgram& program) {
  const auto t = program.attributes();
  return t && (t->c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

TEST(HarnexVisible, ControllerAndUserDriveTheSameTerminal) {
  const std::string id = unique_id("drive");
  const std::string path = socket_path(id);
  PtyProgram program(visible(id, {"sh"}));
  ASSERT_TRUE(program.started());
  const auto before = program.initial_attributes();
  ASSERT_TRUE(before);
  ASSERT_TRUE(serving(path));
  ASSERT_TRUE(eventually([&] { return in_raw_mode(program); }));

  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // The user's keystrokes reach the shell; its output shows on the terminal.
  ASSERT_TRUE(program.type("echo typed-$((6*7))\r"));
  EXPECT_TRUE(program.wait_for_output("typed-42"));
  // The controller types too ("echo input-$((2+3))\n"), and resizes.
  EXPECT_NE(request(path, "INPUT in-1 ZWNobyBpbnB1dC0kKCgyKzMpKQo\n").find(R"("event":"input")"),
            std::string::npos);
  EXPECT_TRUE(program.wait_for_output("input-5"));
  EXPECT_NE(request(path, "RESIZE 100 30\n").find(R"("resizeAccepted":true)"), std::string::npos);
  EXPECT_NE(request(path, "INPUT in-2 c3R0eSBzaXplCg\n").find(R"("event":"input")"),
            std::string::npos);  // "stty size\n"
  EXPECT_TRUE(program.wait_for_output("30 100"));
  std::string polled;
  EXPECT_TRUE(eventually([&] {
    polled += poll_text(request(path, "POLL\n"));
    return polled.find("typed-42") != std::string::npos &&
           polled.find("input-5") != std::string::npos && polled.find("30 100") != std::string::npos;
  }));

  EXPECT_EQ(request(path, "CLOSE\n"), closed_line);
  EXPECT_EQ(program.wait(), 0);
  const auto after = program.attributes();
  ASSERT_TRUE(after);
  EXPECT_TRUE(test_support::same_terminal_mode(*before, *after));
  // After the launch ended, the file stays; nobody answers.
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  ::unlink(path.c_str());
}

std::string error_reply(std::string_view code) {
  return R"({"component":"harnex","mode":"persistent-session","event":"error","ok":false,"code":")" +
         std::string(code) + R"(","redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})" "\n";
}

// request() gives up after 15 seconds without a byte, so every WAIT 60000
// answered below was answered long before its own time.
TEST(HarnexVisible, WaitOnTheSocketReturnsWithOutputOrWhenItsTimeIsUp) {
  const std::string id = unique_id("wait");
  const std::string path = socket_path(id);
  PtyProgram program(visible(id, {"cat"}));
  ASSERT_TRUE(serving(path));

  for (const std::string_view line :
       {"WAIT\n", "WAIT 0\n", "WAIT 60001\n", "WAIT -1\n", "WAIT 10 20\n", "wait 10\n"}) {
    EXPECT_EQ(request(path, line), error_reply("invalid_command")) << line;
  }

  // Nothing to report: an empty poll reply, after at least its time.
  (void)request(path, "POLL\n");
  const auto start = std::chrono::steady_clock::now();
  const std::string silent = request(path, "WAIT 300\n");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_NE(silent.find(R"("event":"poll","ok":true,"state":"running","returnedFrameCount":0,"frames":[],)"),
            std::string::npos)
      << silent;
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 10s);

  // The controller's own input: the echo answers the wait.
  EXPECT_NE(request(path, "INPUT in-1 aGkK\n").find(R"("event":"input")"), std::string::npos);
  std::string seen;
  ASSERT_TRUE(eventually([&] {
    const std::string reply = request(path, "WAIT 60000\n");
    EXPECT_NE(reply.find(R"("event":"poll")"), std::string::npos) << reply;
    seen += poll_text(reply);
    return seen.find("hi\r\nhi\r\n") != std::string::npos;
  }));

  // The user types while a controller waits (or just before): the wait is
  // answered with what the keystrokes printed.
  std::string typed_reply;
  std::thread waiter([&] { typed_reply = request(path, "WAIT 60000\n"); });
  ASSERT_TRUE(program.type("k"));
  waiter.join();
  EXPECT_NE(poll_text(typed_reply).find('k'), std::string::npos) << typed_reply;

  EXPECT_EQ(request(path, "CLOSE\n"), closed_line);
  EXPECT_EQ(program.wait(), 0);
  ::unlink(path.c_str());
}

// A wait pending when the child exits is answered as the launch ends, with
// the state "exited".
TEST(HarnexVisible, WaitPendingWhenTheChildExitsGetsTheExitedPoll) {
  const std::string id = unique_id("waitexit");
  const std::string path = socket_path(id);
  PtyProgram program(visible(id, {"sh", "-c", "stty -echo; sleep 2; exit 3"}));
  ASSERT_TRUE(serving(path));
  std::string reply;
  for (int waits = 0; reply.find(R"("state":"exited")") == std::string::npos; ++waits) {
    ASSERT_LT(waits, 10) << reply;
    reply = request(path, "WAIT 60000\n");
    ASSERT_NE(reply.find(R"("event":"poll")"), std::string::npos) << reply;
  }
  EXPECT_EQ(program.wait(), 3);
  ::unlink(path.c_str());
}

TEST(HarnexVisible, CloseAlwaysGetsItsClosedLine) {
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    const std::string id = unique_id("close");
    const std::string path = socket_path(id);
    PtyProgram program(visible(id, {"cat"}));
    ASSERT_TRUE(serving(path));
    EXPECT_EQ(request(path, "CLOSE and more words\n"), closed_line);
    EXPECT_EQ(program.wait(), 0);
    ::unlink(path.c_str());
  }
}

TEST(HarnexVisible, EndsWithTheChildsStatusAndRestoresTheTerminal) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    int status;
    const char* shown;
  };
  const Case cases[] = {
      {"exit 3 after last words", {"sh", "-c", "sleep 0.3; printf last-words; exit 3"}, 3,
       "last-words"},
      {"killed by SIGTERM", {TEST_CHILD_PATH, "kill-self", "15"}, 143, ""},
      {"cannot be executed", {"/nonexistent/program"}, 127, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = unique_id("status");
    PtyProgram program(visible(id, c.command));
    const auto before = program.initial_attributes();
    ASSERT_TRUE(before);
    EXPECT_EQ(program.wait(), c.status);
    EXPECT_NE(program.output().find(c.shown), std::string::npos);
    const auto after = program.attributes();
    ASSERT_TRUE(after);
    EXPECT_TRUE(test_support::same_terminal_mode(*before, *after));
    ::unlink(socket_path(id).c_str());
  }
}

// The control socket's own grammar, reply by reply on the real socket: a
// blank or white-space-only line is an invalid command, the payload is
// decoded before the id is looked up, only the first line of a connection
// is answered, a line that is not UTF-8 gets no reply, and CLOSE takes
// further words. A stale regular file at the path is replaced.
TEST(HarnexVisible, SocketAnswersItsOwnGrammarLineByLine) {
  const std::string id = unique_id("grammar");
  const std::string path = socket_path(id);
  {
    const int stale = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(stale, 0);
    ::close(stale);
  }
  // Prints nothing; the terminal echoes typed bytes only after the first INPUT.
  PtyProgram program(visible(id, {TEST_CHILD_PATH, "sleep", "60000"}));
  ASSERT_TRUE(serving(path));
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  EXPECT_EQ(request(path, "POLL\n"),
            R"({"component":"harnex","mode":"persistent-session","event":"poll","ok":true,)"
            R"("state":"running","returnedFrameCount":0,"frames":[],"inputByteCount":0,)"
            R"("outputByteCount":0,"frameCount":0,"bufferedFrameCount":0,"droppedFrameCount":0,)"
            R"("persistentSession":true,"persistentSessionBackend":"harnex","redacted":true,)"
            R"("appLayerE2eeRequired":true,"terminalPlaintextVisible":false,"cloudVisible":false})"
            "\n");
  struct Case {
    std::string_view line;
    std::string reply;
  };
  const Case cases[] = {
      {"\n", error_reply("invalid_command")},
      {"\xe3\x80\x80\xc2\xa0\t\r\n", error_reply("invalid_command")},  // U+3000, U+00A0
      {"poll\n", error_reply("invalid_command")},
      {"POLL now\n", error_reply("invalid_command")},
      {"INPUT k-1\n", error_reply("invalid_input")},
      {"INPUT k-1 aGk\xe2\x80\x83\n",  // "hi", then U+2003
       R"({"component":"harnex","mode":"persistent-session","event":"input","ok":true,)"
       R"("state":"running","inputAccepted":true,"inputByteCount":2,"persistentSession":true,)"
       R"("redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})"
       "\n"},
      {"INPUT k-1 !!\n", error_reply("invalid_input")},
      {"INPUT k-1 aGk\n", error_reply("duplicate_input")},
      {"RESIZE\xc2\xa0+80 024\n",
       R"({"component":"harnex","mode":"persistent-session","event":"resize","ok":true,)"
       R"("state":"running","resizeAccepted":true,"persistentSession":true,"redacted":true,)"
       R"("terminalPlaintextVisible":false,"cloudVisible":false})"
       "\n"},
      {"RESIZE 80 24 1\n", error_reply("invalid_resize")},
      {"RESIZE 80 65536\n", error_reply("invalid_resize")},
      {"\xff\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(request(path, c.line), c.reply);
  }
  const std::string first_only = request(path, "POLL\nCLOSE\n");
  EXPECT_EQ(first_only.find('\n'), first_only.size() - 1) << first_only;
  EXPECT_NE(first_only.find(R"("event":"poll")"), std::string::npos) << first_only;

  EXPECT_EQ(request(path, "CLOSE now\n"), closed_line);
  EXPECT_EQ(program.wait(), 0);
  ::unlink(path.c_str());
}

TEST(HarnexVisible, InvalidActivationRunsPlainWithoutSocketOrRawMode) {
  struct Case {
    const char* control;
    std::string id;
  };
  const std::string base = unique_id("plain");
  const Case cases[] = {{"true", base}, {"01", base}, {"1", "lcs_abc"}, {"1", "lcs_ab.cd"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.control) + " " + c.id);
    ::unlink(socket_path(c.id).c_str());
    PtyProgramLaunch proc = visible(c.id, {"sh", "-c", "echo ready; sleep 0.5; echo done"});
    proc.env[0].second = c.control;
    PtyProgram program(proc);
    const auto before = program.initial_attributes();
    ASSERT_TRUE(before);
    ASSERT_TRUE(program.wait_for_output("ready"));
    const auto during = program.attributes();
    EXPECT_TRUE(during && test_support::same_terminal_mode(*before, *during));
    EXPECT_EQ(program.wait(), 0);
    EXPECT_NE(program.output().find("done"), std::string::npos);
    EXPECT_NE(::access(socket_path(c.id).c_str(), F_OK), 0);
  }
}

TEST(HarnexVisible, SignalsToHarnexRestoreTheTerminalAndHangUpTheChild) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string id = unique_id("signal");
    PtyProgram program(visible(
        id, {"sh", "-c", std::string("echo child=$$; exec ") + TEST_CHILD_PATH + " sleep 60000"}));
    const auto before = program.initial_attributes();
    ASSERT_TRUE(before);
    ASSERT_TRUE(program.wait_for_output("child="));
    ASSERT_TRUE(eventually([&] { return in_raw_mode(program); }));
    ASSERT_TRUE(serving(socket_path(id)));
    std::smatch m;
    const std::string shown = program.output();
    ASSERT_TRUE(std::regex_search(shown, m, std::regex("child=([0-9]+)")));
    const pid_t child = static_cast<pid_t>(std::stol(m[1]));

    ASSERT_EQ(::kill(program.pid(), sig), 0);
    EXPECT_EQ(program.wait(), 128 + sig);
    const auto after = program.attributes();
    ASSERT_TRUE(after);
    EXPECT_TRUE(test_support::same_terminal_mode(*before, *after));
    EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; }));
    ::unlink(socket_path(id).c_str());
  }
}

TEST(HarnexVisible, NoControlDescriptorReachesTheChild) {
  // test_child prints its descriptors above 2: the same set as when it runs
  // straight on the terminal (whatever this test process itself inherited).
  PtyProgram direct(PtyProgramLaunch{{TEST_CHILD_PATH, "fds"}, {}, 80, 24});
  ASSERT_EQ(direct.wait(), 0);
  const std::string id = unique_id("fds");
  PtyProgram program(visible(id, {TEST_CHILD_PATH, "fds"}));
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(program.output(), direct.output());
  ::unlink(socket_path(id).c_str());
}

TEST(HarnexVisible, StandardInputNotATerminalIsForwardedAsKeystrokes) {
  const std::string id = unique_id("pipe");
  test_support::ProcessLaunch proc;
  proc.argv = {HARNEX_PATH, "--", "head", "-n", "1"};
  proc.env = {{"BRELLIX_VISIBLE_CONTROL", "1"},
              {"BRELLIX_VISIBLE_SESSION_ID", id},
              {"BRELLIX_ACTIVE", std::nullopt}};
  proc.stdin_data = "hello\n";
  const auto result = test_support::run_process(proc);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "hello\r\nhello\r\n");  // the terminal's echo, then head's line
  EXPECT_EQ(result.err, "");
  ::unlink(socket_path(id).c_str());
}

TEST(HarnexVisible, StandardInputAtEndOfFileKeepsTheLaunchUntilTheChildExits) {
  const std::string id = unique_id("eof");
  const std::string path = socket_path(id);
  test_support::ProcessLaunch proc;
  proc.argv = {HARNEX_PATH, "--", "cat"};
  proc.env = {{"BRELLIX_VISIBLE_CONTROL", "1"},
              {"BRELLIX_VISIBLE_SESSION_ID", id},
              {"BRELLIX_ACTIVE", std::nullopt}};
  test_support::SpawnedProcess harnex(proc);
  harnex.close_stdin();
  ASSERT_TRUE(serving(path));
  EXPECT_EQ(harnex.wait(300ms), std::nullopt);  // still running after its input ended
  // The controller still types: "still here\n".
  EXPECT_NE(request(path, "INPUT late c3RpbGwgaGVyZQo\n").find(R"("event":"input")"),
            std::string::npos);
  EXPECT_EQ(request(path, "CLOSE\n"), closed_line);
  EXPECT_EQ(harnex.wait(10000ms), 0);
  EXPECT_NE(harnex.read_rest().find("still here\r\n"), std::string::npos);
  ::unlink(path.c_str());
}

// A private tmux server playing the user's terminal window; the server is
// killed when the test ends. Each instance has a socket name of its own: a
// server just told to stop may still be ending under its old name.
class Tmux {
 public:
  explicit Tmux(const char* tag) : server_("harnex-" + unique_id(tag)) {}
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;
  // A server that ends while its pane's program still runs leaves its
  // socket file behind: it is removed here.
  ~Tmux() {
    const std::string socket = run({"display-message", "-p", "#{socket_path}"}).out;
    (void)run({"kill-server"});
    if (socket.size() > 1) ::unlink(socket.substr(0, socket.size() - 1).c_str());
  }

  static bool available() {
    return test_support::run_process({{"tmux", "-V"}, {}, "", 5000ms}).status == 0;
  }

  test_support::ProcessResult run(std::vector<std::string> words) const {
    words.insert(words.begin(), {"tmux", "-L", server_});
    return test_support::run_process({words, {{"TMUX", std::nullopt}}, "", 10000ms});
  }
  // A detached session of `cols` by `rows` running `command` through sh.
  bool start(int cols, int rows, const std::string& command) const {
    return run({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(cols), "-y",
                std::to_string(rows), command})
               .status == 0;
  }
  bool resize(int cols, int rows) const {
    return run({"resize-window", "-x", std::to_string(cols), "-y", std::to_string(rows)})
               .status == 0;
  }
  // The visible screen, one string per row.
  std::vector<std::string> screen() const {
    std::vector<std::string> rows;
    const std::string text = run({"capture-pane", "-p"}).out;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
      rows.push_back(text.substr(begin, end - begin));
    }
    return rows;
  }
  // The screen and everything scrolled off it.
  std::string history() const { return run({"capture-pane", "-p", "-S", "-"}).out; }

 private:
  std::string server_;
};

// The words that start harnex in a tmux window: the plain launch, or with
// the control channel on for `id`.
std::string harnex_in_window(const std::optional<std::string>& id, const std::string& command) {
  std::string line = "env -u BRELLIX_ACTIVE";
  if (id) line += " BRELLIX_VISIBLE_CONTROL=1 BRELLIX_VISIBLE_SESSION_ID=" + *id;
  return line + " " + HARNEX_PATH + " -- " + command;
}

// tmux plays the user's terminal window; a controller polls and types
// through the socket while keys are sent to the window.
TEST(HarnexVisible, WorksInsideATerminalMultiplexer) {
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  const std::string id = unique_id("tmux");
  const std::string path = socket_path(id);
  const Tmux tmux("visible");
  ASSERT_TRUE(tmux.start(100, 30, harnex_in_window(id, "sh")));
  const auto pane = [&] { return tmux.run({"capture-pane", "-p"}).out; };

  EXPECT_TRUE(serving(path));
  // The controller polls until it has seen both commands' output.
  std::string polled;
  std::thread controller([&] {
    (void)eventually(
        [&] {
          polled += poll_text(request(path, "POLL\n"));
          return polled.find("from-keys-42") != std::string::npos &&
                 polled.find("from-socket-2") != std::string::npos;
        },
        15000ms);
  });
  EXPECT_EQ(tmux.run({"send-keys", "echo from-keys-$((40+2))", "Enter"}).status, 0);
  EXPECT_TRUE(eventually([&] { return pane().find("from-keys-42") != std::string::npos; }, 10000ms));
  // "echo from-socket-$((1+1))\n"
  EXPECT_NE(request(path, "INPUT t1 ZWNobyBmcm9tLXNvY2tldC0kKCgxKzEpKQo\n").find(R"("event":"input")"),
            std::string::npos);
  EXPECT_TRUE(eventually([&] { return pane().find("from-socket-2") != std::string::npos; }, 10000ms));
  controller.join();
  EXPECT_NE(polled.find("from-keys-42"), std::string::npos);
  EXPECT_NE(polled.find("from-socket-2"), std::string::npos);
  EXPECT_EQ(request(path, "CLOSE\n"), closed_line);
  ::unlink(path.c_str());
}

// The command starts at the window's size and follows every window change,
// with the control channel off and on; a controller's RESIZE applies until
// the next window change. A shell prints `stty size` at its start and on
// each SIGWINCH it receives (the plain launch forwards no keystrokes).
TEST(HarnexVisible, ChildFollowsTheWindowSize) {
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  const std::string reporter =
      "sh -c 'trap \"stty size\" WINCH; stty size; while :; do sleep 1 & wait; done'";
  for (const bool control : {false, true}) {
    SCOPED_TRACE(control ? "control channel on" : "plain launch");
    const std::optional<std::string> id =
        control ? std::optional<std::string>(unique_id("winsize")) : std::nullopt;
    const Tmux tmux("winsize");
    ASSERT_TRUE(tmux.start(120, 40, harnex_in_window(id, reporter)));
    const auto shows = [&](const std::string& size) {
      return eventually([&] { return tmux.history().find(size + "\n") != std::string::npos; },
                        10000ms);
    };
    EXPECT_TRUE(shows("40 120"));
    ASSERT_TRUE(tmux.resize(90, 30));
    EXPECT_TRUE(shows("30 90"));
    if (id) {
      ASSERT_TRUE(serving(socket_path(*id)));
      EXPECT_NE(request(socket_path(*id), "RESIZE 100 35\n").find(R"("resizeAccepted":true)"),
                std::string::npos);
      EXPECT_TRUE(shows("35 100"));
    }
    ASSERT_TRUE(tmux.resize(70, 25));
    EXPECT_TRUE(shows("25 70"));
    // Beyond the limits a RESIZE accepts: the largest size it accepts.
    ASSERT_TRUE(tmux.resize(600, 250));
    EXPECT_TRUE(shows("200 500"));
    if (id) ::unlink(socket_path(*id).c_str());
  }
}

// A full-screen program draws on the whole window, its last row included,
// and redraws at the new size after a window change.
TEST(HarnexVisible, FullScreenProgramFillsTheWindow) {
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  for (const bool control : {false, true}) {
    SCOPED_TRACE(control ? "control channel on" : "plain launch");
    const std::optional<std::string> id =
        control ? std::optional<std::string>(unique_id("less")) : std::nullopt;
    const Tmux tmux("less");
    ASSERT_TRUE(tmux.start(120, 40, harnex_in_window(id, "sh -c 'seq 300 | env -u LESS less'")));
    // less shows lines 1 to rows - 1 and its prompt on the last row.
    const auto fills = [&](std::size_t rows) {
      return eventually(
          [&] {
            const auto screen = tmux.screen();
            return screen.size() == rows && screen[0] == "1" &&
                   screen[rows - 2] == std::to_string(rows - 1) && screen[rows - 1] == ":";
          },
          10000ms);
    };
    EXPECT_TRUE(fills(40));
    ASSERT_TRUE(tmux.resize(90, 30));
    EXPECT_TRUE(fills(30));
    if (id) ::unlink(socket_path(*id).c_str());
  }
}

// A thousand window changes at once: the command ends at the last size and
// harnex goes on serving (its output and, with the control channel, its
// socket).
TEST(HarnexVisible, AStormOfWindowChangesEndsAtTheLastSize) {
  for (const bool control : {false, true}) {
    SCOPED_TRACE(control ? "control channel on" : "plain launch");
    const std::string id = unique_id("storm");
    PtyProgramLaunch proc = visible(
        id, {"sh", "-c", "trap 'stty size' WINCH; echo ready; while :; do sleep 1 & wait; done"});
    if (!control) proc.env[0].second = std::nullopt;
    PtyProgram program(proc);
    ASSERT_TRUE(program.wait_for_output("ready"));
    if (control) {
      ASSERT_TRUE(serving(socket_path(id)));
    }
    for (int i = 0; i < 1000; ++i) {  // never 90 columns
      ASSERT_TRUE(program.resize(static_cast<unsigned short>(100 + i % 400),
                                 static_cast<unsigned short>(10 + i % 150)));
    }
    ASSERT_TRUE(program.resize(90, 30));
    EXPECT_TRUE(program.wait_for_output("30 90\r"));
    if (control) {
      EXPECT_NE(request(socket_path(id), "POLL\n").find(R"("event":"poll")"), std::string::npos);
      ::unlink(socket_path(id).c_str());
    }
  }
}

// Hidden terminals keep 80 by 24 whatever the user's window: the one-shot
// capture and the persistent session, started from a 120 by 40 terminal.
// The interactive launch takes standard output's size when standard input
// is no terminal.
TEST(HarnexVisible, OnlyTheInteractiveLaunchTakesTheWindowSize) {
  const auto run_on_terminal = [](const std::string& script, std::string_view typed = {}) {
    PtyProgramLaunch proc;
    proc.argv = {"sh", "-c", script};
    proc.env = {{"BRELLIX_ACTIVE", std::nullopt}, {"BRELLIX_VISIBLE_CONTROL", std::nullopt}};
    proc.cols = 120;
    proc.rows = 40;
    PtyProgram program(proc);
    if (!typed.empty()) (void)program.type(typed);
    EXPECT_EQ(program.wait(), 0);
    return program.output();
  };
  const std::string harnex = HARNEX_PATH;
  // "24 80\r\n" is MjQgODANCg in base64url.
  EXPECT_NE(run_on_terminal(harnex + " --read-only-output-json -- stty size").find("MjQgODANCg"),
            std::string::npos);
  EXPECT_NE(run_on_terminal(harnex + " --persistent-session-json -- stty size",
                            "WAIT 10000\nWAIT 10000\nCLOSE\n")
                .find("MjQgODANCg"),
            std::string::npos);
  EXPECT_NE(run_on_terminal(harnex + " -- stty size < /dev/null").find("40 120\r"),
            std::string::npos);
}

// The rows of a screen reply, decoded.
std::vector<std::string> screen_rows(const std::string& reply) {
  std::vector<std::string> rows;
  const auto begin = reply.find(R"("lines":[)");
  const auto end = reply.find(']', begin);
  if (begin == std::string::npos || end == std::string::npos) return rows;
  const std::string list = reply.substr(begin + 9, end - begin - 9);
  static const std::regex row(R"re("([A-Za-z0-9_-]*)")re");
  for (std::sregex_iterator it(list.begin(), list.end(), row), stop; it != stop; ++it) {
    rows.push_back(poll_text(R"("bytesBase64Url":")" + std::string((*it)[1]) + "\""));
  }
  return rows;
}

bool has_row(const std::string& reply, const std::string& text) {
  const auto rows = screen_rows(reply);
  return std::find(rows.begin(), rows.end(), text) != rows.end();
}

// The control socket takes the screen words; the user's terminal, not
// harnex, answers the program's queries there.
TEST(HarnexVisible, ScreenKeysAndSettleOnTheControlSocket) {
  const std::string id = unique_id("screen");
  const std::string path = socket_path(id);
  PtyProgram program(visible(id, {"sh", "-c",
                                  "stty raw -echo; printf 'asked\\033[6n'; "
                                  "dd bs=1 count=1 2>/dev/null | od -An -c; stty sane; exec sh"}));
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(serving(path));
  ASSERT_TRUE(program.wait_for_output("asked"));
  // Nothing answered the query: the first byte the child reads is the
  // user's (local keystrokes count as input on this channel).
  const std::string settled = request(path, "SETTLE 300 10000\n");
  EXPECT_NE(settled.find(R"("event":"screen","ok":true,"state":"running","settled":true,"columns":)"),
            std::string::npos) << settled;
  ASSERT_TRUE(program.type("x"));
  std::string last;
  EXPECT_TRUE(eventually([&] {
    last = request(path, "SCREEN\n");
    return has_row(last, "asked   x");
  }, 10000ms)) << testing::PrintToString(screen_rows(last));

  // The shell's prompt first: keys typed before `stty sane` would be taken raw.
  EXPECT_TRUE(eventually([&] {
    for (const auto& row : screen_rows(request(path, "SCREEN\n"))) {
      if (!row.empty() && (row.back() == '#' || row.back() == '$')) return true;
    }
    return false;
  }, 10000ms));
  const std::string typed = request(path, "KEYS k1 e c h o Space h i Enter\n");
  EXPECT_NE(typed.find(R"("event":"input","ok":true,"state":"running","inputAccepted":true,"inputByteCount":9,)"),
            std::string::npos) << typed;
  EXPECT_TRUE(eventually([&] {
    last = request(path, "SCREEN\n");
    return has_row(last, "hi");
  }, 10000ms)) << testing::PrintToString(screen_rows(last));
  const std::string screen = request(path, "SCREEN\n");
  EXPECT_NE(screen.find(R"("columns":80,"rows":24,)"), std::string::npos) << screen;
  EXPECT_NE(screen.find(R"("persistentSessionBackend":"harnex")"), std::string::npos);
  EXPECT_EQ(screen_rows(screen).size(), 24u);

  const auto error = [](const char* code) {
    return std::string(R"({"component":"harnex","mode":"persistent-session","event":"error","ok":false,"code":")") +
           code + R"(","redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})" + "\n";
  };
  EXPECT_EQ(request(path, "INPUT k1 YQ\n"), error("duplicate_input"));
  EXPECT_EQ(request(path, "KEYS k2 Bogus\n"), error("invalid_key"));
  EXPECT_EQ(request(path, "KEYS k2\n"), error("invalid_input"));
  EXPECT_EQ(request(path, "SCREEN 1\n"), error("invalid_command"));
  EXPECT_EQ(request(path, "SETTLE 1\n"), error("invalid_command"));
  EXPECT_NE(request(path, "KEYS k2 a\n").find(R"("inputByteCount":10,)"), std::string::npos);
  EXPECT_EQ(request(path, "CLOSE\n").find(R"("event":"closed")") != std::string::npos, true);
}

// The control socket pages through the history the visible launch keeps
// (bounded by --history-rows) and reads the styles, as the persistent
// session does.
TEST(HarnexVisible, HistoryAndStylesOnTheControlSocket) {
  const std::string id = unique_id("history");
  const std::string path = socket_path(id);
  PtyProgramLaunch launch = visible(id, {"sh", "-c",
                                         "seq 1 300; printf '\\033[7mpicked\\033[0m\\n'; exec cat"});
  launch.argv.insert(launch.argv.begin() + 1, {"--history-rows", "200"});
  PtyProgram program(launch);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(serving(path));
  ASSERT_TRUE(program.wait_for_output("picked"));
  std::string screen;
  ASSERT_TRUE(eventually([&] {
    screen = request(path, "SCREEN styles\n");
    return has_row(screen, "picked");
  }, 10000ms));
  EXPECT_NE(screen.find(R"([[0,6,"r","",""]])"), std::string::npos) << screen;
  const std::string history = request(path, "HISTORY 0 3\n");
  // 302 rows so far (seq's 300, "picked", the cursor's): the 24 on the
  // screen and the 200 the history keeps are 78 to 301.
  EXPECT_NE(history.find(R"("event":"history","ok":true,"state":"running","firstRow":78,"oldestRow":78,"topRow":278,"historyLimit":200,"givenUpRowCount":78,)"),
            std::string::npos)
      << history;
  EXPECT_EQ(screen_rows(history), (std::vector<std::string>{"79", "80", "81"}));
  EXPECT_EQ(request(path, "HISTORY 0 0\n").find(R"("code":"invalid_command")") !=
                std::string::npos,
            true);
  EXPECT_NE(request(path, "CLOSE\n").find(R"("event":"closed")"), std::string::npos);
}

}  // namespace
