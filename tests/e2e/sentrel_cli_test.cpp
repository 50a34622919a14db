// End-to-end: the built sentrel over its command line and standard streams.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using test_support::ProcessLaunch;
using namespace std::chrono_literals;

// Builds a launch description for the binary at SENTREL_PATH, with `args` appended after argv[0]
// and `stdin_data` fed as standard input; nothing runs until it is passed to run_process or
// SpawnedProcess.
ProcessLaunch sentrel(std::vector<std::string> args, std::string stdin_data = "") {
  ProcessLaunch proc;
  proc.argv = {SENTREL_PATH};
  proc.argv.insert(proc.argv.end(), args.begin(), args.end());
  proc.stdin_data = std::move(stdin_data);
  return proc;
}
using test_support::run_process;

// Expected standard output for the no-argument and --help cases, compared byte for byte, so any
// change to the program's help text must be mirrored here.
const std::string usage =
    "sentrel\n"
    "  --run-user-service --stdio-once    run one redacted local service batch from stdin\n"
    "  --run-user-service --stdio-loop    run a persistent redacted local service loop over stdin/stdout\n"
    "  --run-user-service --unix-socket-once <path>    run one redacted local service batch from a Unix socket\n"
    "  --run-user-service --unix-socket-loop <path>    run a persistent redacted local service loop over a Unix socket\n"
    "  --run-user-service --windows-named-pipe-once <path>    run one redacted local service request over a current-user Windows named pipe\n"
    "  --run-user-service --windows-named-pipe-loop <path>    run a persistent redacted local service loop over a current-user Windows named pipe\n"
    "  --runtime-smoke-json    run redacted in-memory runtime smoke check\n";
// The smoke check's single JSON line; the test compares strings rather than parsed JSON, so field
// order and spacing matter.
const std::string smoke =
    R"({"component":"sentrel","endpointKind":"in-memory-test","registered":true,"attached":true,"revoked":true,"sessionCount":1,"registryVersion":4,"auditEvents":5,"cloudVisible":false})" "\n";
const std::string shutdown_line =
    R"({"ok":true,"operation":"shutdown","code":"ok","serviceClosing":true,"cloudVisible":false,"terminalPlaintextVisible":false})" "\n";
const std::string noop_line = R"({"ok":true,"operation":"noop","code":"ok","cloudVisible":false})" "\n";
// The answer to "REGISTER 7" on a fresh registry: registryVersion is 1 because it is the first
// change.
const std::string register7 =
    R"({"ok":true,"operation":"register","code":"ok","sessionId":7,"registryVersion":1,"cloudVisible":false})" "\n";
// Standard error paired with exit status 64 in the table below; every malformed command line
// expects it.
const std::string unknown = "unknown sentrel command\n";
// Standard error paired with exit status 69 when the stdio service meets input that is not UTF-8.
const std::string input_unavailable = "sentrel local service input unavailable\n";

// One table row: the arguments, the bytes given on standard input, and the exact stdout, stderr
// and exit status expected. `name` becomes the gtest parameter name, so it must be unique and
// usable as an identifier.
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  std::string stdin_data;
  std::string out;
  std::string err;
  int status;
};

// In StdioOnceBatch, the CRLF-ended REGISTER is answered, the blank and whitespace-only lines get
// no output, "attach 7" is answered as unsupported, SHUTDOWN ends the batch, and the REGISTER 8
// after it gets no answer. StdioOnceNotUtf8 expects no stdout at all, even for its valid first
// line. The loop cases, by contrast, keep the answers already written before a bad line.
const CliCase cli_cases[] = {
    {"NoArguments", {}, "", usage, "", 0},
    {"HelpIgnoresTheRest", {"--help", "--bogus", "x"}, "", usage, "", 0},
    {"Smoke", {"--runtime-smoke-json"}, "", smoke, "", 0},
    {"SmokeWithExtraArgument", {"--runtime-smoke-json", "x"}, "", "", unknown, 64},
    {"UnknownOption", {"--bogus"}, "", "", unknown, 64},
    {"CaseMatters", {"--HELP"}, "", "", unknown, 64},
    {"NotUtf8Argument", {"--help\xFF"}, "", "", unknown, 64},
    {"ServiceAlone", {"--run-user-service"}, "", "",
     "sentrel native service transport is not implemented yet\n", 69},
    {"UnknownServiceMode", {"--run-user-service", "--tcp"}, "", "", unknown, 64},
    {"StdioOnceExtraArgument", {"--run-user-service", "--stdio-once", "x"}, "", "", unknown, 64},
    {"SocketLoopWithoutPath", {"--run-user-service", "--unix-socket-loop"}, "", "", unknown, 64},
    {"SocketOnceTwoPaths", {"--run-user-service", "--unix-socket-once", "/tmp/a", "/tmp/b"}, "",
     "", unknown, 64},
    {"StdioOnceEmpty", {"--run-user-service", "--stdio-once"}, "", noop_line, "", 0},
    {"StdioOnceBatch", {"--run-user-service", "--stdio-once"},
     "REGISTER 7\r\n\n  \nattach 7\nSHUTDOWN\nREGISTER 8\n",
     register7 +
         R"({"ok":false,"operation":"unsupported","code":"unsupported_operation","cloudVisible":false})" "\n" +
         shutdown_line,
     "", 0},
    {"StdioOnceNotUtf8", {"--run-user-service", "--stdio-once"}, "REGISTER 7\n\xC3\x28\n", "",
     input_unavailable, 69},
    {"StdioLoopStopsAtShutdown", {"--run-user-service", "--stdio-loop"},
     "REGISTER 7\nshutdown\nREGISTER 8\n\xFF\n", register7 + shutdown_line, "", 0},
    {"StdioLoopEndOfInput", {"--run-user-service", "--stdio-loop"},
     "\nREGISTER 7\r\nREADINESS 7",
     register7 +
         R"({"ok":true,"operation":"readiness","code":"ok","sessionId":7,"readiness":"pending","requiresApplicationLayerEncryption":false,"visibleControl":{"endpointRef":"redacted:0007","endpointKind":"fixture","controlState":"registered","requiresApplicationLayerEncryption":true,"cloudVisible":false,"terminalBytesVisible":false,"terminalPlaintextVisible":false},"cloudVisible":false})" "\n",
     "", 0},
    {"StdioLoopNotUtf8AfterAnswers", {"--run-user-service", "--stdio-loop"},
     "REGISTER 7\nREGISTER \xFF\nREGISTER 8\n", register7, input_unavailable, 69},
    {"RelativeSocketPath", {"--run-user-service", "--unix-socket-once", "sentrel-e2e-rel.sock"},
     "", "", "sentrel native Unix socket service transport is unavailable for posix-socket:redacted:elsock\n",
     69},
    {"RemoteSocketPath", {"--run-user-service", "--unix-socket-loop", "ssh://host/a.sock"}, "", "",
     "sentrel native Unix socket service transport is unavailable for posix-socket:redacted:tasock\n",
     69},
    {"DotComponentSocketPath", {"--run-user-service", "--unix-socket-loop", "/tmp/../x.sock"}, "",
     "", "sentrel native Unix socket service transport is unavailable for posix-socket:redacted:pxsock\n",
     69},
    {"PipeOnceValid", {"--run-user-service", "--windows-named-pipe-once", "\\\\.\\pipe\\agent"}, "",
     "", "sentrel native Windows named pipe service transport is unavailable for redacted:gent\n",
     69},
    {"PipeLoopInvalid", {"--run-user-service", "--windows-named-pipe-loop", "http://x/ab"}, "", "",
     "sentrel native Windows named pipe service transport is unavailable for redacted:x/ab\n", 69},
};

// Value-parameterized fixture: each cli_cases entry runs as a separate test.
class SentrelCli : public testing::TestWithParam<CliCase> {};

// Runs the binary to completion and checks both streams and the status, so a case also fails if
// the program writes anything extra to either stream.
TEST_P(SentrelCli, PrintsExactlyAndExits) {
  const CliCase& c = GetParam();
  const auto result = run_process(sentrel(c.args, c.stdin_data));
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
}

// The name generator labels each instance with the case's `name`, for example
// Lines/SentrelCli.Smoke.
INSTANTIATE_TEST_SUITE_P(Lines, SentrelCli, testing::ValuesIn(cli_cases),
                         [](const testing::TestParamInfo<CliCase>& p) { return p.param.name; });

TEST(SentrelCliFiles, RefusedSocketPathsCreateNothing) {
  // Length is 5 for "/tmp/", plus 40, plus 1 for the slash, plus 55, which makes 101 bytes; the
  // ASSERT pins that count so the test cannot drift.
  const std::string too_long = "/tmp/" + std::string(40, 'd') + "/" + std::string(55, 'f');
  ASSERT_EQ(too_long.size(), 101u);
  for (const std::string& path : {std::string("sentrel-e2e-rel.sock"), too_long}) {
    SCOPED_TRACE(path);
    const auto result =
        run_process(sentrel({"--run-user-service", "--unix-socket-once", path}));
    EXPECT_EQ(result.status, 69);
    struct stat st{};
    // A nonzero stat result means nothing of any kind exists at the path after the refused run.
    EXPECT_NE(::stat(path.c_str(), &st), 0);
  }
}

// A live process is used instead of run_process, so each reply must arrive before the next line is
// written. Verbs are matched without regard to case ("Shutdown\r\n"), and revoking one session
// moves registryVersion from 1 to 2.
TEST(SentrelCliFiles, StdioLoopAnswersEachLineAtOnce) {
  test_support::SpawnedProcess p(sentrel({"--run-user-service", "--stdio-loop"}));
  ASSERT_TRUE(p.write("REGISTER 7\n"));
  // read_line yields the line without its newline, so "\n" is added to compare against register7;
  // value_or("") turns a missing line into a mismatch.
  EXPECT_EQ(p.read_line().value_or("") + "\n", register7);
  ASSERT_TRUE(p.write("REVOKE_ALL\n"));
  EXPECT_EQ(p.read_line(),
            R"({"ok":true,"operation":"revoke_all","code":"ok","revokedSessionCount":1,"registryVersion":2,"cloudVisible":false})");
  ASSERT_TRUE(p.write("Shutdown\r\n"));
  EXPECT_EQ(p.read_line().value_or("") + "\n", shutdown_line);
  EXPECT_EQ(p.wait(), 0);
}

// The program's peak resident memory in KiB, from /proc (Linux), or
// nothing where there is none.
std::optional<long> peak_rss_kib(pid_t pid) {
  // Reads /proc/<pid>/status and parses the VmHWM line: std::stol skips the spaces after the
  // six-character "VmHWM:" prefix and stops at " kB". Gives nullopt when the file is absent or has
  // no such line.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// Lines far longer than anything it holds get the answer of their words, and
// the memory stays far below their size.
TEST(SentrelCliFiles, StdioLoopAnswersLongLinesWithoutHoldingThem) {
  constexpr std::size_t mib = 1 << 20;
  constexpr std::size_t line_mib = 16;
  test_support::SpawnedProcess p(sentrel({"--run-user-service", "--stdio-loop"}));
  // Writes line_mib chunks of 1 MiB each (16 MiB of `c`) with no newline, so all of it joins the
  // line currently being sent.
  const auto write_repeated = [&](char c) {
    const std::string chunk(mib, c);
    for (std::size_t i = 0; i < line_mib; ++i) ASSERT_TRUE(p.write(chunk));
  };
  ASSERT_TRUE(p.write("REGISTER 7\n"));
  EXPECT_EQ(p.read_line().value_or("") + "\n", register7);
  // Baseline taken after the first reply. VmHWM only rises, so the later difference bounds the
  // memory the long lines added.
  const std::optional<long> peak_before = peak_rss_kib(p.pid());
  write_repeated(' ');
  ASSERT_TRUE(p.write("REVOKE_ALL\r\n"));
  // The 10-second wait leaves time for the service to consume the 16 MiB of leading spaces first.
  EXPECT_EQ(p.read_line(10000ms),
            R"({"ok":true,"operation":"revoke_all","code":"ok","revokedSessionCount":1,"registryVersion":2,"cloudVisible":false})");
  // This line reads "REGISTER +", then 16 MiB of '0', then "7 ", then 16 MiB of tabs. The service
  // must take +000…07 as session 7, giving registryVersion 3 after the revocation's 2.
  ASSERT_TRUE(p.write("REGISTER +"));
  write_repeated('0');
  ASSERT_TRUE(p.write("7 "));
  write_repeated('\t');
  ASSERT_TRUE(p.write("\n"));
  EXPECT_EQ(p.read_line(10000ms),
            R"({"ok":true,"operation":"register","code":"ok","sessionId":7,"registryVersion":3,"cloudVisible":false})");
  if (const auto peak = peak_rss_kib(p.pid()); peak && peak_before) {
    // The growth limit is 16 × 1024 / 4 = 4096 KiB, a quarter of one line's size; the check is
    // skipped where /proc gave no reading.
    EXPECT_LT(*peak - *peak_before, static_cast<long>(line_mib * 1024 / 4));
  }
  // A long line that is not UTF-8 ends the loop, as a short one does.
  write_repeated('x');
  // 0xC0 can never appear in valid UTF-8, so this 16 MiB line fails the check and the loop exits
  // with 69 and the input-unavailable message.
  ASSERT_TRUE(p.write("\xC0\n"));
  EXPECT_EQ(p.wait(10000ms), 69);
  EXPECT_EQ(p.read_stderr(), "sentrel local service input unavailable\n");
}

}  // namespace
