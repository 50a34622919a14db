// The harnex program from outside: its command line, plan line and the
// process-fixture runs, compared byte for byte.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using test_support::EnvChange;
using test_support::ProcessResult;
using test_support::ProcessLaunch;
using test_support::run_process;

// Index 0 must stay BRELLIX_ACTIVE, because the failure table overwrites env[0] to set the guard
// value. Each variable starts unset so that a value in the test runner's own environment cannot
// trip the guard or show up in harnex's output.
const std::vector<EnvChange> clean_env = {{"BRELLIX_ACTIVE", std::nullopt},
                                          {"BRELLIX_SESSION_ID", std::nullopt},
                                          {"BRELLIX_AGENT_SOCKET", std::nullopt}};

// argv[0] is always HARNEX_PATH, followed by the caller's words unchanged. The environment
// defaults to clean_env, so a call that passes no env runs with all three BRELLIX_ variables
// unset.
ProcessResult harnex(std::vector<std::string> args, std::vector<EnvChange> env = clean_env) {
  ProcessLaunch proc;
  proc.argv = {HARNEX_PATH};
  proc.argv.insert(proc.argv.end(), args.begin(), args.end());
  proc.env = std::move(env);
  return run_process(proc);
}

// The extras are appended after the three unset entries, so one variable can appear twice. The
// tests expect the later entry to win: with BRELLIX_AGENT_SOCKET set here, the child sees
// /tmp/a.sock.
std::vector<EnvChange> env_with(std::vector<EnvChange> extra) {
  std::vector<EnvChange> env = clean_env;
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Builds the one-line summary that exec-fixture JSON runs print, with the fields in the fixed
// order that a byte-for-byte compare needs. For example, fixture_line("host-pty", "posix-pty",
// "shell", 3, 0) gives ...,"targetKind":"shell","argumentCount":3,"childExitCode":0,... followed
// by a newline.
std::string fixture_line(const char* requested, const char* runtime, const char* target,
                         int argument_count, int exit_code) {
  return std::string(R"({"component":"harnex","requestedBackend":")") + requested +
         R"(","runtimeBackend":")" + runtime + R"(","targetKind":")" + target +
         R"(","argumentCount":)" + std::to_string(argument_count) +
         R"(,"childExitCode":)" + std::to_string(exit_code) +
         R"(,"childStdoutForwarded":false,"childStderrForwarded":false})" + "\n";
}

// argumentCount counts every word after `--`, the program included, so "ls -la" gives 2. When no
// backend is given, the requested backend is host-pty and the runtime backend is posix-pty.
TEST(HarnexPlan, PrintsThePlanLine) {
  const auto r = harnex({"--plan-json", "--", "ls", "-la"});
  EXPECT_EQ(r.out,
            "{\"component\":\"harnex\",\"launchMode\":\"explicit-command\",\"requestedBackend\":\"host-pty\",\"runtimeBackend\":\"posix-pty\",\"targetKind\":\"command\",\"argumentCount\":2,\"captureScope\":\"future-harnex-session\",\"requiresHarnexLaunch\":true,\"capturesExistingProcesses\":false,\"launchAvailability\":\"ready\",\"launchBlocker\":null,\"remoteControlEnabled\":false,\"forwardingOnlyLocalTerminal\":true,\"lifecyclePhase\":\"prepared\"}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The expected line repeats none of the session id, the socket path, the program path or "pw"; it
// carries only the kind (shell) and the count (2).
TEST(HarnexPlan, FixtureBackendAndNoSecretsInTheLine) {
  const auto r = harnex({"--backend", "process-fixture", "--plan-json", "--", "/secret/ZSH", "pw"},
                        env_with({{"BRELLIX_SESSION_ID", "sid-private"},
                                  {"BRELLIX_AGENT_SOCKET", "/tmp/private.sock"}}));
  EXPECT_EQ(r.out,
            "{\"component\":\"harnex\",\"launchMode\":\"explicit-command\",\"requestedBackend\":\"process-fixture\",\"runtimeBackend\":\"process-fixture\",\"targetKind\":\"shell\",\"argumentCount\":2,\"captureScope\":\"future-harnex-session\",\"requiresHarnexLaunch\":true,\"capturesExistingProcesses\":false,\"launchAvailability\":\"ready\",\"launchBlocker\":null,\"remoteControlEnabled\":false,\"forwardingOnlyLocalTerminal\":true,\"lifecyclePhase\":\"prepared\"}\n");
  EXPECT_EQ(r.status, 0);
}

// guard is the value put into BRELLIX_ACTIVE, and nullopt leaves it unset. err is the whole
// expected stderr, one line ending in a newline.
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> guard;
  std::string err;
  int status;
};

// Status 64 goes with every argument error, 78 with the guard refusal, 69 with the unimplemented
// PTY path and 70 with spawn or exit-code failures. The guard is checked before the arguments
// ("--bogus" alone still gets 78). "YES" and "true" count as set, while "0" and "" do not, so
// those two fall through to argument parsing.
TEST(HarnexCli, FailuresPrintOneLineAndNothingOnStdout) {
  const CliCase cases[] = {
      {"NoArguments", {}, std::nullopt, "expected `harnex -- <command>`\n", 64},
      {"NothingAfterSeparator", {"--"}, std::nullopt, "missing command after `--`\n", 64},
      {"UnknownOption", {"--bogus", "--", "ls"}, std::nullopt, "unexpected wrapper argument\n", 64},
      {"EmptyArgument", {"", "--", "ls"}, std::nullopt, "unexpected wrapper argument\n", 64},
      {"NonUtf8Option", {"--dry-run\xff", "--", "ls"}, std::nullopt,
       "unexpected wrapper argument\n", 64},
      {"UnknownThenDanglingBackend", {"--bogus", "--backend"}, std::nullopt,
       "unexpected wrapper argument\n", 64},
      {"DanglingBackend", {"--backend"}, std::nullopt, "missing backend value after `--backend`\n",
       64},
      {"BackendPosixPtyWord", {"--backend", "posix-pty", "--", "ls"}, std::nullopt,
       "unknown backend\n", 64},
      {"BackendNonUtf8", {"--backend", "host-pty\xc3", "--", "ls"}, std::nullopt,
       "unknown backend\n", 64},
      {"BackendEmpty", {"--backend", "", "--", "ls"}, std::nullopt, "unknown backend\n", 64},
      {"OptionsWithoutSeparator", {"--plan-json"}, std::nullopt,
       "expected `harnex -- <command>`\n", 64},
      {"GuardUpperYes", {"--plan-json", "--", "ls"}, "YES",
       "BRELLIX_ACTIVE is set; refusing recursive wrapper launch\n", 78},
      {"GuardBeforeBadArguments", {"--bogus"}, "true",
       "BRELLIX_ACTIVE is set; refusing recursive wrapper launch\n", 78},
      {"GuardZeroReadsArguments", {"--bogus", "--", "true"}, "0",
       "unexpected wrapper argument\n", 64},
      {"GuardEmptyReadsArguments", {"--bogus", "--", "true"}, "",
       "unexpected wrapper argument\n", 64},
      {"PersistentFixtureBackend",
       {"--persistent-session-json", "--backend", "process-fixture", "--", "true"}, std::nullopt,
       "PTY launch is not implemented in this slice\n", 69},
      {"MissingProgram", {"--exec-fixture-json", "--", "harnex-no-such-program"}, std::nullopt,
       "child spawn failed\n", 70},
      {"MissingProgramReadOnly",
       {"--read-only-output-json", "--backend", "process-fixture", "--", "harnex-no-such-program"},
       std::nullopt, "child spawn failed\n", 70},
      {"KilledBySignal", {"--exec-fixture-json", "--", TEST_CHILD_PATH, "kill-self", "9"},
       std::nullopt, "child exit code unavailable\n", 70},
      {"KilledBySignalReadOnly",
       {"--read-only-output-json", "--backend", "process-fixture", "--", TEST_CHILD_PATH,
        "kill-self", "15"},
       std::nullopt, "child exit code unavailable\n", 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EnvChange> env = clean_env;
    // This replaces the unset entry for BRELLIX_ACTIVE instead of appending, so the variable
    // appears only once.
    if (c.guard) env[0].second = c.guard;
    const auto r = harnex(c.args, env);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    // Every failure leaves stdout empty; the only output is the single stderr line.
    EXPECT_EQ(r.out, "");
  }
}

// A program that does not exist gives no spawn error, and the stderr-writing shell writes nothing.
// This shows that --dry-run starts no child, even with --plan-json or --exec-fixture.
// BRELLIX_ACTIVE=0 also checks that "0" does not trigger the guard.
TEST(HarnexCli, DryRunPrintsNothingAndStartsNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--dry-run", "--", "harnex-no-such-program"},
        std::vector<std::string>{"--plan-json", "--dry-run", "--", "harnex-no-such-program"},
        std::vector<std::string>{"--exec-fixture", "--dry-run", "--", "sh", "-c", "echo x >&2"}}) {
    const auto r = harnex(args, env_with({{"BRELLIX_ACTIVE", "0"}}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(HarnexFixture, SummaryLineAndExitStatus) {
  auto r = harnex({"--exec-fixture-json", "--", "true"});
  EXPECT_EQ(r.out,
            "{\"component\":\"harnex\",\"requestedBackend\":\"process-fixture\",\"runtimeBackend\":\"process-fixture\",\"targetKind\":\"command\",\"argumentCount\":1,\"childExitCode\":0,\"childStdoutForwarded\":false,\"childStderrForwarded\":false}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // Output of the child is discarded, its status becomes harnex's.
  r = harnex({"--exec-fixture-json", "--", "sh", "-c", "echo out; echo err >&2; exit 3"});
  // The shell printed to both streams, yet harnex's out holds only the summary and its err is
  // empty. Its exit code 3 becomes harnex's status.
  EXPECT_EQ(r.out, fixture_line("process-fixture", "process-fixture", "shell", 3, 3));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 3);

  // Without -json the fixture mode prints no summary but still passes the child's status through.
  r = harnex({"--exec-fixture", "--", "sh", "-c", "echo out; exit 5"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 5);

  // Asking for host-pty in exec-fixture mode reports the runtime as posix-pty, the same mapping as
  // the plan line.
  r = harnex({"--exec-fixture-json", "--backend", "host-pty", "--", "sh", "-c", "exit 0"});
  EXPECT_EQ(r.out, fixture_line("host-pty", "posix-pty", "shell", 3, 0));
  EXPECT_EQ(r.status, 0);

  // The default mode with the process-fixture backend runs the same child.
  r = harnex({"--backend", "process-fixture", "--", "sh", "-c", "exit 4"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 4);
}

// A parent that ignores SIGCHLD passes that on through exec; harnex still
// learns its child's status in every mode that reports one.
TEST(HarnexFixture, ExitStatusEvenWhenStartedWithSigchldIgnored) {
  // Each entry pairs the option words put in $1 with the line expected on stdout. The empty mode
  // runs the default mode, which prints nothing. The output fields are empty because `sh -c 'exit
  // 3'` writes nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--exec-fixture-json", fixture_line("process-fixture", "process-fixture", "shell", 3, 3)},
      {"--read-only-output-json --backend process-fixture",
       R"({"component":"harnex","mode":"read-only-output","requestedBackend":"process-fixture","runtimeBackend":"process-fixture","targetKind":"shell","argumentCount":3,"childExitCode":3,"outputBytesBase64Url":"","outputByteCount":0,"outputTruncated":false,"childStdoutForwarded":false,"childStderrForwarded":false})"
       "\n"},
      {"--read-only-output-json",
       R"({"component":"harnex","mode":"read-only-output","requestedBackend":"host-pty","runtimeBackend":"posix-pty","targetKind":"shell","argumentCount":3,"childExitCode":3,"outputBytesBase64Url":"","outputByteCount":0,"outputTruncated":false,"childStdoutForwarded":false,"childStderrForwarded":false})"
       "\n"},
      {"", ""},
  };
  for (const auto& [mode, line] : cases) {
    SCOPED_TRACE(mode);
    ProcessLaunch proc;
    // Inside bash, $0 is HARNEX_PATH and $1 is the mode. $1 is left unquoted so that
    // "--read-only-output-json --backend process-fixture" splits into three words and the empty
    // mode adds none. `trap '' CHLD` makes SIGCHLD ignored before the exec.
    proc.argv = {"bash", "-c", "trap '' CHLD; exec \"$0\" $1 -- sh -c 'exit 3'", HARNEX_PATH,
                 mode};
    proc.env = clean_env;
    const auto r = run_process(proc);
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 3);
  }
}

// requestedBackend and runtimeBackend are fixed to process-fixture, matching read_only(). target
// defaults to "command" for TEST_CHILD_PATH runs; callers pass "shell" for sh.
std::string read_only_line(const std::string& base64, std::size_t count, bool truncated,
                           int exit_code, int argument_count, const char* target = "command") {
  return std::string(R"({"component":"harnex","mode":"read-only-output","requestedBackend":"process-fixture","runtimeBackend":"process-fixture","targetKind":")") +
         target + R"(","argumentCount":)" + std::to_string(argument_count) +
         R"(,"childExitCode":)" + std::to_string(exit_code) + R"(,"outputBytesBase64Url":")" +
         base64 + R"(","outputByteCount":)" + std::to_string(count) +
         R"(,"outputTruncated":)" + (truncated ? "true" : "false") +
         R"(,"childStdoutForwarded":false,"childStderrForwarded":false})" + "\n";
}

// Puts the read-only options and `--` ahead of the command, so the command's own words determine
// argumentCount.
std::vector<std::string> read_only(std::vector<std::string> command) {
  std::vector<std::string> args = {"--read-only-output-json", "--backend", "process-fixture", "--"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// Base64url without '=' padding. For example, "abc" gives v = 0x616263 and so "YWJj", which is the
// value expected for printf abc further down.
std::string pattern_base64(std::size_t count) {
  // The a-z pattern of test_child, base64url-encoded through a shell-free
  // reference: encode here with the standard alphabet rules.
  static const char* alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bytes;
  // Byte i is 'a' + (i % 4096) % 26, so the a-z cycle restarts at 'a' every 4096 bytes instead of
  // running on. The expected captures must reproduce that exactly.
  for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<char>('a' + (i % 4096) % 26));
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned>(static_cast<unsigned char>(bytes[i]) << 16 |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                             static_cast<unsigned char>(bytes[i + 2]));
    // Shifts of 18, 12, 6 and 0 take the four 6-bit groups of each 24-bit block, most significant
    // first.
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  // One byte left gives two characters, its top 6 bits and then its low 2 bits shifted up. For
  // example, 'e' (0x65) gives 'Z' and 'Q', which ends the "bGF0ZQ" encoding of "late".
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]);
    out.push_back(alphabet[v >> 2]);
    out.push_back(alphabet[(v << 4) & 63]);
  } else if (bytes.size() - i == 2) {
    const unsigned v = static_cast<unsigned>(static_cast<unsigned char>(bytes[i]) << 8 |
                                             static_cast<unsigned char>(bytes[i + 1]));
    out.push_back(alphabet[v >> 10]);
    out.push_back(alphabet[(v >> 4) & 63]);
    out.push_back(alphabet[(v << 2) & 63]);
  }
  return out;
}

// The capture limit is 16384 bytes. Exactly 16384 is not truncated, while 16385 or more keeps the
// first 16384 and sets outputTruncated. outputByteCount reports the kept count, not the printed
// one.
TEST(HarnexReadOnlyFixture, CapturesUpToTheLimit) {
  struct Case {
    const char* name;
    std::size_t printed;
    std::size_t kept;
    bool truncated;
  };
  const Case cases[] = {{"Nothing", 0, 0, false},
                        {"Small", 5, 5, false},
                        {"ExactlyTheLimit", 16384, 16384, false},
                        {"OneOver", 16385, 16384, true},
                        {"FarOver", 1 << 20, 16384, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // argumentCount is 3: the test child path, "print" and the byte count.
    const auto r = harnex(read_only({TEST_CHILD_PATH, "print", std::to_string(c.printed)}));
    EXPECT_EQ(r.out, read_only_line(pattern_base64(c.kept), c.kept, c.truncated, 0, 3));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// Only the child's stdout is captured ("abc" becomes "YWJj"). The stderr line appears neither in
// the capture nor on harnex's stderr.
TEST(HarnexReadOnlyFixture, ExitStatusAndDiscardedStderr) {
  const auto r = harnex(read_only({"sh", "-c", "printf abc; echo noise >&2; exit 2"}));
  EXPECT_EQ(r.out, read_only_line("YWJj", 3, false, 2, 3, "shell"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 2);
}

// The backgrounded subshell keeps the output open after sh exits. The expected "late" (4 bytes)
// shows that harnex reads to end of stream rather than stopping when its direct child exits.
TEST(HarnexReadOnlyFixture, ReadsUntilEndEvenAfterTheChildExits) {
  // The child exits at once; a grandchild it leaves behind prints later.
  const auto r = harnex(read_only({"sh", "-c", "(sleep 0.3; printf late) & exit 0"}));
  EXPECT_EQ(r.out, read_only_line("bGF0ZQ", 4, false, 0, 3, "shell"));
  EXPECT_EQ(r.status, 0);
}

// Descriptors this test program inherited would pass through harnex to its
// child like any inherited descriptor; mark them close-on-exec so that what
// the child sees is only what harnex itself opens.
void keep_inherited_descriptors_from_children() {
  // sysconf can return -1 or a very large limit. Capping at 65536 bounds the loop; a limit of
  // 1048576, for example, still stops at 65536.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  const int top = limit > 0 && limit < 65536 ? static_cast<int>(limit) : 65536;
  // The loop starts at 3 so that stdin, stdout and stderr, which harnex needs, stay inheritable.
  // F_GETFD fails on descriptors that are not open, so those are skipped.
  for (int fd = 3; fd < top; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// This must run before harnex starts, or leftover descriptors of the test program would show in
// the child's "fds" report.
TEST(HarnexReadOnlyFixture, ChildStartsCleanWithThePlannedEnvironment) {
  keep_inherited_descriptors_from_children();
  auto r = harnex(read_only({TEST_CHILD_PATH, "signals"}));
  // "ignored=0 blocked=0\n": no ignored signal (harnex ignores SIGPIPE) and
  // no blocked signal reaches the child.
  EXPECT_EQ(r.out, read_only_line("aWdub3JlZD0wIGJsb2NrZWQ9MAo", 20, false, 0, 2));

  r = harnex(read_only({TEST_CHILD_PATH, "fds"}));
  // argumentCount is 2 here (path and "fds"), and the capture holds only the newline.
  EXPECT_EQ(r.out, read_only_line("Cg", 1, false, 0, 2));  // "\n": nothing above 2

  // The caller's BRELLIX_ACTIVE=0 arrives as 1, the unset session id stays unset, and the socket
  // value passes through unchanged. argumentCount is 5: path, "env" and three names.
  r = harnex(read_only({TEST_CHILD_PATH, "env", "BRELLIX_ACTIVE", "BRELLIX_SESSION_ID",
                        "BRELLIX_AGENT_SOCKET"}),
             env_with({{"BRELLIX_ACTIVE", "0"}, {"BRELLIX_AGENT_SOCKET", "/tmp/a.sock"}}));
  // "BRELLIX_ACTIVE=1\nBRELLIX_SESSION_ID unset\nBRELLIX_AGENT_SOCKET=/tmp/a.sock\n"
  EXPECT_EQ(r.out, read_only_line("QlJFTExJWF9BQ1RJVkU9MQpCUkVMTElYX1NFU1NJT05fSUQgdW5zZXQKQlJFTExJWF9BR0VOVF9TT0NLRVQ9L3RtcC9hLnNvY2sK",
                                  75, false, 0, 5));
  EXPECT_EQ(r.status, 0);
}

// The "environ" report lists BRELLIX_ variables in environment order, so ACTIVE must come first.
// An empty BRELLIX_SESSION_ID is kept as "BRELLIX_SESSION_ID=" rather than dropped.
TEST(HarnexReadOnlyFixture, ShellSeesActiveFirstInItsEnvironment) {
  const auto r = harnex(read_only({TEST_CHILD_PATH, "environ", "BRELLIX_"}),
                        env_with({{"BRELLIX_SESSION_ID", ""}, {"BRELLIX_AGENT_SOCKET", "s"}}));
  // "BRELLIX_ACTIVE=1\nBRELLIX_SESSION_ID=\nBRELLIX_AGENT_SOCKET=s\n"
  EXPECT_EQ(r.out, read_only_line("QlJFTExJWF9BQ1RJVkU9MQpCUkVMTElYX1NFU1NJT05fSUQ9CkJSRUxMSVhfQUdFTlRfU09DS0VUPXMK",
                                  60, false, 0, 3));
}

}  // namespace
