// harnex running real commands in real pseudo-terminals: the read-only
// capture and the plain forwarding launch, compared byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using test_support::EnvChange;
using test_support::ProcessResult;
using test_support::ProcessLaunch;
using test_support::run_process;

const std::vector<EnvChange> clean_env = {{"BRELLIX_ACTIVE", std::nullopt},
                                          {"BRELLIX_VISIBLE_CONTROL", std::nullopt}};

ProcessResult harnex(std::vector<std::string> args) {
  ProcessLaunch proc;
  proc.argv = {HARNEX_PATH};
  proc.argv.insert(proc.argv.end(), args.begin(), args.end());
  proc.env = clean_env;
  return run_process(proc);
}

std::string pattern(std::size_t count) {
  std::string s(count, 'a');
  for (std::size_t i = 0; i < count; ++i) s[i] = static_cast<char>('a' + i % 4096 % 26);
  return s;
}

// The read-only output line for a terminal run of `argument_count` words.
std::string read_only_line(int argument_count, int exit_code, const std::string& base64,
                           std::size_t byte_count, bool truncated) {
  return std::string(R"({"component":"harnex","mode":"read-only-output","requestedBackend":"host-pty","runtimeBackend":"posix-pty","targetKind":"command","argumentCount":)") +
         std::to_string(argument_count) + R"(,"childExitCode":)" + std::to_string(exit_code) +
         R"(,"outputBytesBase64Url":")" + base64 + R"(","outputByteCount":)" +
         std::to_string(byte_count) + R"(,"outputTruncated":)" + (truncated ? "true" : "false") +
         R"(,"childStdoutForwarded":false,"childStderrForwarded":false})" + "\n";
}

TEST(HarnexReadOnly, CapturesWhatTheTerminalDelivered) {
  // The terminal turns the line feed into a carriage return and line feed.
  const auto r = harnex({"--read-only-output-json", "--", "printf", "hi\\n"});
  EXPECT_EQ(r.out, read_only_line(2, 0, "aGkNCg", 4, false));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(HarnexReadOnly, CapturesAtMost16384Bytes) {
  struct Case {
    const char* count;
    bool truncated;
  };
  for (const Case c : {Case{"16384", false}, Case{"16385", true}, Case{"200000", true}}) {
    SCOPED_TRACE(c.count);
    const auto r = harnex({"--read-only-output-json", "--", TEST_CHILD_PATH, "print", c.count});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(R"("outputByteCount":16384,)"), std::string::npos);
    EXPECT_NE(r.out.find(std::string(R"("outputTruncated":)") + (c.truncated ? "true" : "false")),
              std::string::npos);
  }
}

TEST(HarnexReadOnly, ExitStatusesComeFromTheChild) {
  const auto quiet = harnex({"--read-only-output-json", "--", TEST_CHILD_PATH, "exit", "2"});
  EXPECT_EQ(quiet.out, read_only_line(3, 2, "", 0, false));
  EXPECT_EQ(quiet.status, 2);

  const auto missing = harnex({"--read-only-output-json", "--", "harnex-no-such-program"});
  EXPECT_EQ(missing.out, read_only_line(1, 127, "", 0, false));
  EXPECT_EQ(missing.status, 127);
}

// Ten seconds is the limit: a longer run is hung up and nothing is reported.
TEST(HarnexReadOnly, ARunPastTheLimitFails) {
  const auto r = harnex({"--read-only-output-json", "--", "sh", "-c", "echo started; sleep 30"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "runtime-launch failed on posix-pty: lifecycle\n");
  EXPECT_EQ(r.status, 69);
}

TEST(HarnexForward, ShowsOutputAndEndsWithTheChildsStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"Echo", {"echo", "hello"}, "hello\r\n", 0},
      {"ExitThree", {"sh", "-c", "printf bye; exit 3"}, "bye", 3},
      {"Killed", {TEST_CHILD_PATH, "kill-self", "9"}, "", 137},
      {"Terminated", {TEST_CHILD_PATH, "kill-self", "15"}, "", 143},
      {"MissingProgram", {"harnex-no-such-program"}, "", 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const auto r = harnex(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
}

// A line printed just before the exit is shown every time.
TEST(HarnexForward, NeverLosesTheLastLine) {
  for (int i = 0; i < 100; ++i) {
    const auto r = harnex({"--", "echo", "hello"});
    ASSERT_EQ(r.out, "hello\r\n") << "run " << i;
    ASSERT_EQ(r.status, 0);
  }
}

TEST(HarnexForward, DeliversEveryByteOfAFlood) {
  const std::size_t count = 8 * 1024 * 1024;
  const auto r = harnex({"--", TEST_CHILD_PATH, "print", std::to_string(count)});
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.out.size(), count);
  EXPECT_TRUE(r.out == pattern(count));
}

// Inside the child, SIGPIPE is back to its default even though harnex
// ignores it, so a pipeline stops as it would in a plain terminal.
TEST(HarnexForward, ChildStartsWithDefaultSignals) {
  const auto r = harnex({"--", TEST_CHILD_PATH, "signals"});
  EXPECT_EQ(r.out, "ignored=0 blocked=0\r\n");
  const auto pipeline = harnex({"--", "sh", "-c", "yes | head -n 1"});
  EXPECT_EQ(pipeline.out, "y\r\n");
  EXPECT_EQ(pipeline.status, 0);
}

// Every mode's child starts with no signal ignored and none blocked, read
// from the kernel's own account of the child (the C library's view hides
// its reserved real-time signals): also when harnex itself was started
// with every signal ignored and blocked.
TEST(HarnexChildren, StartWithNoIgnoredAndNoBlockedSignalInEveryMode) {
  struct Case {
    const char* name;
    std::vector<std::string> mode;
    std::vector<EnvChange> env;
    std::string input;
  };
  const std::string id = "lcs_e2e_signals_" + std::to_string(::getpid());
  const std::vector<EnvChange> control = {{"BRELLIX_VISIBLE_CONTROL", "1"},
                                          {"BRELLIX_VISIBLE_SESSION_ID", id}};
  const Case cases[] = {
      {"exec-fixture", {"--exec-fixture"}, {}, ""},
      {"exec-fixture-json", {"--exec-fixture-json"}, {}, ""},
      {"read-only fixture", {"--read-only-output-json", "--backend", "process-fixture"}, {}, ""},
      {"read-only terminal", {"--read-only-output-json"}, {}, ""},
      {"plain launch", {}, {}, ""},
      {"visible launch", {}, control, ""},
      {"persistent session", {"--persistent-session-json"}, {}, "WAIT 10000\n"},
  };
  const std::string file = "/tmp/harnex-e2e-signals-" + std::to_string(::getpid());
  for (const bool hostile_parent : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (hostile_parent ? ", hostile parent" : ""));
      ::unlink(file.c_str());
      ProcessLaunch proc;
      if (hostile_parent) proc.argv = {TEST_CHILD_PATH, "hostile-exec"};
      proc.argv.push_back(HARNEX_PATH);
      proc.argv.insert(proc.argv.end(), c.mode.begin(), c.mode.end());
      proc.argv.insert(proc.argv.end(),
                       {"--", "sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status > " + file});
      proc.env = clean_env;
      proc.env.insert(proc.env.end(), c.env.begin(), c.env.end());
      proc.stdin_data = c.input;
      const auto r = run_process(proc);
      EXPECT_EQ(r.status, 0) << r.err;
      std::ostringstream seen;
      seen << std::ifstream(file).rdbuf();
      EXPECT_EQ(seen.str(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    }
  }
  ::unlink(file.c_str());
  ::unlink(("/tmp/brellix-visible-" + id + ".sock").c_str());
}

// A reader that goes away ends the launch with the forwarding failure, and
// the child does not outlive it.
TEST(HarnexForward, ClosedStandardOutputEndsTheLaunch) {
  ProcessLaunch proc;
  proc.argv = {"bash", "-c",
               "\"$0\" -- \"$1\" flood-forever | head -c 100 >/dev/null; "
               "echo \"status=${PIPESTATUS[0]}\"",
               HARNEX_PATH, TEST_CHILD_PATH};
  proc.env = clean_env;
  const auto r = run_process(proc);
  EXPECT_EQ(r.out, "status=69\n");
  EXPECT_EQ(r.err, "runtime-launch failed on posix-pty: spawn-failed\n");
  EXPECT_FALSE(r.timed_out);
}

// Started with a standard stream closed, harnex never hands that number to
// the terminal: the child's output is not written back into the child's own
// terminal as input, and a closed standard output is a failed forward like
// any other.
TEST(HarnexForward, ClosedStandardStreamsAreNotTheTerminal) {
  ProcessLaunch proc;
  proc.argv = {"bash", "-c", "\"$0\" -- echo hi >&-; echo \"status=$?\"", HARNEX_PATH};
  proc.env = clean_env;
  const auto closed_out = run_process(proc);
  EXPECT_EQ(closed_out.out, "status=69\n");
  EXPECT_EQ(closed_out.err, "runtime-launch failed on posix-pty: spawn-failed\n");
  EXPECT_FALSE(closed_out.timed_out);

  proc.argv = {"bash", "-c", "\"$0\" --read-only-output-json -- echo hi <&-", HARNEX_PATH};
  const auto closed_in = run_process(proc);
  EXPECT_EQ(closed_in.out, read_only_line(2, 0, "aGkNCg", 4, false));
  EXPECT_EQ(closed_in.status, 0);
}

}  // namespace
