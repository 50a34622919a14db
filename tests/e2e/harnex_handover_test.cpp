// The person and the controllers of an interactive launch share one
// keyboard: harnex runs under a real pseudo-terminal (the person's), a
// controller talks to its real control socket. Covered: the typing window
// that holds controllers off, the separate input counts, and the hand-over
// of the keyboard to the person (given back with Ctrl+], timed out, the
// controller hanging up, the program exiting), with nothing the person
// typed then in any reply or in the recording.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pty_harness.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::PtyProgram;
using test_support::PtyProgramLaunch;

std::string unique_id(const char* tag) {
  static std::atomic<int> counter{0};
  return std::string("lcs_e2e_") + tag + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(counter++);
}

std::string socket_path(const std::string& id) { return "/tmp/brellix-visible-" + id + ".sock"; }

constexpr auto request = &test_support::unix_request;

bool serving(const std::string& path) {
  return eventually([&] { return request(path, "POLL\n").find(R"("event":"poll")") != std::string::npos; },
                    10000ms);
}

PtyProgramLaunch visible(const std::string& id, std::vector<std::string> options,
                         std::vector<std::string> command) {
  PtyProgramLaunch proc;
  proc.argv = {HARNEX_PATH};
  proc.argv.insert(proc.argv.end(), options.begin(), options.end());
  proc.argv.push_back("--");
  proc.argv.insert(proc.argv.end(), command.begin(), command.end());
  proc.env = {{"BRELLIX_VISIBLE_CONTROL", "1"},
              {"BRELLIX_VISIBLE_SESSION_ID", id},
              {"BRELLIX_ACTIVE", std::nullopt}};
  return proc;
}

std::string error_line(std::string_view code) {
  return R"({"component":"harnex","mode":"persistent-session","event":"error","ok":false,"code":")" +
         std::string(code) + R"(","redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})" "\n";
}

std::string handover_line(std::string_view end, bool typed) {
  return R"({"component":"harnex","mode":"persistent-session","event":"handover","ok":true,"handoverEnd":")" +
         std::string(end) + R"(","personTyped":)" + (typed ? "true" : "false") +
         R"(,"redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})" "\n";
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// A started HANDOVER: its connection, whose answer comes when control does.
class Handover {
 public:
  Handover(const std::string& path, std::string_view line) : fd_(test_support::connect_unix(path)) {
    if (fd_ >= 0) (void)::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
  }
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;
  ~Handover() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string answer() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 ? "<no connection>" : test_support::read_to_close(fd);
  }
  void hang_up() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The person's keystrokes hold a controller off for the typing window;
// the screen line counts each side's bytes apart.
TEST(HarnexHandover, TypingWindowRefusesControllersAndCountsEachSide) {
  const std::string id = unique_id("typing");
  const std::string path = socket_path(id);
  PtyProgram program(visible(id, {"--typing-window", "60000"}, {"cat"}));
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(serving(path));
  // Before the person types, a controller may ("ctl\n").
  EXPECT_TRUE(contains(request(path, "INPUT c1 Y3RsCg\n"), R"("inputAccepted":true)"));
  ASSERT_TRUE(program.type("abc"));
  ASSERT_TRUE(program.wait_for_output("abc"));  // the terminal's echo: the keys went through harnex
  EXPECT_EQ(request(path, "INPUT c2 eHl6\n"), error_line("person_typing"));
  EXPECT_EQ(request(path, "KEYS c3 a\n"), error_line("person_typing"));
  // Nothing of the refused requests was typed.
  std::string screen;
  EXPECT_TRUE(eventually([&] {
    screen = request(path, "SCREEN\n");
    return contains(screen, R"("inputByteCount":7,"personInputByteCount":3,"controllerInputByteCount":4,"outputByteCount":)");
  })) << screen;
  EXPECT_TRUE(contains(request(path, "CLOSE\n"), R"("event":"closed")"));
  EXPECT_EQ(program.wait(), 0);
  ::unlink(path.c_str());
}

TEST(HarnexHandover, BadTypingWindowIsAUsageError) {
  for (const char* value : {"60001", "-1", "1s", ""}) {
    test_support::ProcessLaunch proc;
    proc.argv = {HARNEX_PATH, "--typing-window", value, "--", "true"};
    EXPECT_EQ(test_support::run_process(proc).status, 64) << value;
  }
  test_support::ProcessLaunch proc;
  proc.argv = {HARNEX_PATH, "--persistent-session-json", "--typing-window", "10", "--", "true"};
  EXPECT_EQ(test_support::run_process(proc).status, 64);
}

// A password read with echo off, then a line read with echo on, both typed
// by the person while they have the keyboard, given back with Ctrl+]: the
// program got both; no reply and no "i" event of the recording holds them,
// although input recording was asked for and the keys typed after are in.
TEST(HarnexHandover, PersonTypesThePasswordAndGivesTheKeyboardBack) {
  char dir_template[] = "/tmp/harnex-handover-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string file = dir + "/session.cast";
  const std::string id = unique_id("handover");
  const std::string path = socket_path(id);
  PtyProgram program(visible(
      id, {"--record", file, "--record-input"},
      {"sh", "-c",
       "stty -echo; printf 'pw:'; read p; stty echo; [ \"$p\" = s3cret-pw ] && echo pw-match; "
       "read q; [ \"$q\" = hand-typed ] && echo q-match; read r; echo \"r=$r\""}));
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(serving(path));
  ASSERT_TRUE(program.wait_for_output("pw:"));

  Handover handover(path, "HANDOVER 600000\n");
  ASSERT_TRUE(eventually([&] { return request(path, "INPUT h1 eA\n") == error_line("person_has_control"); }));
  EXPECT_EQ(request(path, "KEYS h2 a\n"), error_line("person_has_control"));
  EXPECT_EQ(request(path, "HANDOVER 1000\n"), error_line("handover_pending"));
  ASSERT_TRUE(program.type("s3cret-pw\r"));
  ASSERT_TRUE(program.wait_for_output("pw-match"));
  ASSERT_TRUE(program.type("hand-typed\r"));
  ASSERT_TRUE(program.wait_for_output("q-match"));
  // The give-back key is not passed on; what follows it in the same read is.
  ASSERT_TRUE(program.type("\x1d"));
  EXPECT_EQ(handover.answer(), handover_line("given_back", true));
  ASSERT_TRUE(program.type("after\r"));
  ASSERT_TRUE(program.wait_for_output("r=after"));
  EXPECT_EQ(program.wait(), 0);

  std::ifstream in(file);
  std::stringstream recorded;
  recorded << in.rdbuf();
  const std::string text = recorded.str();
  EXPECT_FALSE(contains(text, "s3cret")) << text;
  EXPECT_TRUE(contains(text, "after")) << text;
  // The echoed line is the program's output, never one of harnex's input events.
  static const std::regex input_event(R"(\[[0-9.]+,"i",".*hand-typed.*"\])");
  EXPECT_FALSE(std::regex_search(text, input_event)) << text;
  (void)test_support::run_process({{"rm", "-rf", dir}, {}, "", 10000ms});
  ::unlink(path.c_str());
}

// Bad timeouts; a hand-over that times out, one whose controller hangs up,
// one the program's exit ends.
TEST(HarnexHandover, HandoverEndsOnTimeoutHangUpAndExit) {
  const std::string id = unique_id("handover_end");
  const std::string path = socket_path(id);
  PtyProgram program(visible(id, {}, {"sh", "-c", "printf ready; read x; echo done"}));
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(serving(path));
  for (const char* line : {"HANDOVER\n", "HANDOVER 0\n", "HANDOVER 3600001\n", "HANDOVER 99999999999\n",
                           "HANDOVER 1 2\n", "HANDOVER ten\n", "HANDOVER -5\n"}) {
    EXPECT_EQ(request(path, line), error_line("invalid_command")) << line;
  }
  EXPECT_EQ(request(path, "HANDOVER 50\n"), handover_line("timeout", false));
  EXPECT_TRUE(contains(request(path, "INPUT e1 eA\n"), R"("inputAccepted":true)"));

  {
    Handover gone(path, "HANDOVER 600000\n");
    ASSERT_TRUE(eventually([&] { return request(path, "INPUT e2 eA\n") == error_line("person_has_control"); }));
    gone.hang_up();
  }
  EXPECT_TRUE(eventually([&] { return contains(request(path, "INPUT e3 eQ\n"), R"("inputAccepted":true)"); }));

  Handover exited(path, "HANDOVER 600000\n");
  ASSERT_TRUE(eventually([&] { return request(path, "INPUT e4 eA\n") == error_line("person_has_control"); }));
  ASSERT_TRUE(program.type("\r"));
  EXPECT_EQ(exited.answer(), handover_line("exited", true));
  EXPECT_EQ(program.wait(), 0);
  ::unlink(path.c_str());
}

}  // namespace
