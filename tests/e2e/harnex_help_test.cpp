// harnex --help, -h and --version, and sentrel --version, from outside:
// exact standard output, empty standard error, status 0; and the argument
// lists around them that keep their old outcome.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using test_support::EnvChange;
using test_support::ProcessResult;
using test_support::ProcessLaunch;
using test_support::run_process;

// Each child is given these variables paired with std::nullopt, the form these tests use for
// variables that should be absent. The guarded list below adds its own BRELLIX_ACTIVE entry after
// this one.
const std::vector<EnvChange> clean_env = {{"BRELLIX_ACTIVE", std::nullopt},
                                          {"BRELLIX_SESSION_ID", std::nullopt},
                                          {"BRELLIX_AGENT_SOCKET", std::nullopt}};

// The program path becomes argv[0] and the case's words follow it. A case that passes env replaces
// clean_env as a whole rather than adding to it.
ProcessResult run(const char* program, std::vector<std::string> args,
                  std::vector<EnvChange> env = clean_env) {
  ProcessLaunch proc;
  proc.argv = {program};
  proc.argv.insert(proc.argv.end(), args.begin(), args.end());
  proc.env = std::move(env);
  return run_process(proc);
}

// The version in the top-level project() call, the one place it is written.
std::string project_version() {
  // The CMakeLists.txt path comes from this source's compile-time path. For example,
  // "/src/p/tests/e2e/harnex_help_test.cpp" is cut at "/tests/e2e/" to "/src/p", then
  // "/CMakeLists.txt" is appended. If the marker is absent, rfind gives npos and substr keeps the
  // whole path.
  std::string path = __FILE__;
  path = path.substr(0, path.rfind("/tests/e2e/")) + "/CMakeLists.txt";
  // If the file cannot be opened, the stream reads nothing and the search fails. The function then
  // returns "", which each test's ASSERT_FALSE(version.empty()) stops on.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::smatch match;
  // The text is held in a named string because std::smatch keeps iterators into the searched
  // string, and a temporary would leave them dangling.
  const std::string s = text.str();
  // Only the first match counts. The capture takes digits and dots, so "project(harnex VERSION
  // 1.4.2 LANGUAGES CXX)" gives "1.4.2".
  if (!std::regex_search(s, match, std::regex(R"(project\(harnex VERSION ([0-9.]+))"))) return "";
  return match[1];
}

// This is compared byte for byte with harnex's standard output, so any change to the help text,
// including spacing and the final newline, must be made here too.
const char* const expected_help =
    "usage: harnex [<mode>] [--backend <backend>] -- <command> [<argument>...]\n"
    "       harnex --help | -h | --version\n"
    "\n"
    "Runs <command> under supervision, in a pseudo-terminal unless a fixture\n"
    "mode is chosen. The last mode option given wins:\n"
    "  (no mode)                    interactive launch in this terminal; with\n"
    "                               BRELLIX_VISIBLE_CONTROL=1 and a session id in\n"
    "                               BRELLIX_VISIBLE_SESSION_ID, also driven over\n"
    "                               /tmp/brellix-visible-<id>.sock\n"
    "  --dry-run                    build and check the launch plan, print nothing\n"
    "  --plan-json                  print the launch plan as one JSON line\n"
    "  --exec-fixture               run as a plain child with its streams on the\n"
    "                               null device, exit with its status\n"
    "  --exec-fixture-json          the same, and print a one-line JSON summary\n"
    "  --read-only-output-json      run to completion, print up to 16384 bytes of\n"
    "                               its output base64url-encoded in one JSON line\n"
    "  --persistent-session-json    serve POLL, INPUT, RESIZE and CLOSE request\n"
    "                               lines on stdin, answer with JSON event lines\n"
    "  --backend host-pty|process-fixture\n"
    "                               runtime backend (default host-pty)\n"
    "  --help, -h                   print this text (only as the sole argument)\n"
    "  --version                    print the version (only as the sole argument)\n"
    "\n"
    "Exit status: the command's own status when harnex runs it to its end; 0 for\n"
    "--dry-run, --plan-json and --persistent-session-json; 64 usage error, 69\n"
    "runtime unavailable, 70 internal failure, 78 BRELLIX_ACTIVE is set\n"
    "(recursive launch refused). Nothing is sent over a network. See harnex(1).\n";

// One row of a table: the arguments and environment of a run, plus the exact stdout, stderr and
// status expected. The name only labels failures.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::vector<EnvChange> env;
  std::string out;
  std::string err;
  int status;
};

TEST(HarnexInformation, AnswersAndKeepsEveryOtherOutcome) {
  const std::string version = project_version();
  ASSERT_FALSE(version.empty());
  // The clean list plus BRELLIX_ACTIVE=YES. Every guarded case expects status 78 and the guard
  // message, even a lone --help or --version, so the guard is answered before the information
  // options.
  std::vector<EnvChange> guarded = clean_env;
  guarded.emplace_back("BRELLIX_ACTIVE", "YES");
  const std::string unexpected = "unexpected wrapper argument\n";
  const std::string guard = "BRELLIX_ACTIVE is set; refusing recursive wrapper launch\n";
  // --help, -h and --version are answered only as the sole argument. After a mode, before "--", or
  // with an extra word, they give the generic unexpected-argument error (64). After "--" they are
  // plain command words: --dry-run gives 0, and --exec-fixture returns sh's exit 3.
  const Case cases[] = {
      {"Help", {"--help"}, clean_env, expected_help, "", 0},
      {"ShortHelp", {"-h"}, clean_env, expected_help, "", 0},
      {"Version", {"--version"}, clean_env, "harnex " + version + "\n", "", 0},
      {"HelpInsideASession", {"--help"}, guarded, "", guard, 78},
      {"VersionInsideASession", {"--version"}, guarded, "", guard, 78},
      {"UnknownOption", {"--bogus", "--", "ls"}, clean_env, "", unexpected, 64},
      {"VersionBeforeCommand", {"--version", "--", "ls"}, clean_env, "", unexpected, 64},
      {"HelpAfterMode", {"--dry-run", "--help", "--", "ls"}, clean_env, "", unexpected, 64},
      {"HelpWithExtra", {"--help", "more"}, clean_env, "", unexpected, 64},
      {"HelpBesideCommandUnderGuard", {"--help", "--", "ls"}, guarded, "", guard, 78},
      {"NoArguments", {}, clean_env, "", "expected `harnex -- <command>`\n", 64},
      {"VersionIsACommandWord", {"--dry-run", "--", "--version"}, clean_env, "", "", 0},
      {"HelpIsACommandWord", {"--exec-fixture", "--", "sh", "-c", "exit 3", "--help"}, clean_env,
       "", "", 3},
  };
  // SCOPED_TRACE adds the case name to every failure in the iteration. EXPECT rather than ASSERT
  // lets all three fields be reported for one case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(HARNEX_PATH, c.args, c.env);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(HarnexInformation, HelpToAClosedOutputIsNotSuccess) {
  // `harnex --help >&-`: the write fails (EBADF) and the run says so.
  ProcessLaunch proc;
  // The script is exec "$0" --help >&-, and $0 is HARNEX_PATH, the word after it. sh replaces
  // itself with harnex, whose stdout is closed, so writing the help fails. The run must then end
  // with 70 and an empty stderr.
  proc.argv = {"sh", "-c", std::string("exec \"$0\" --help >&-"), HARNEX_PATH};
  proc.env = clean_env;
  const auto r = run_process(proc);
  EXPECT_EQ(r.status, 70);
  EXPECT_EQ(r.err, "");
}

TEST(SentrelInformation, VersionAndTheUsageTextUnchanged) {
  const std::string version = project_version();
  ASSERT_FALSE(version.empty());
  // This is expected on stdout with status 0 both for --help and for no arguments at all.
  const std::string usage =
      "sentrel\n"
      "  --run-user-service --stdio-once    run one redacted local service batch from stdin\n"
      "  --run-user-service --stdio-loop    run a persistent redacted local service loop over stdin/stdout\n"
      "  --run-user-service --unix-socket-once <path>    run one redacted local service batch from a Unix socket\n"
      "  --run-user-service --unix-socket-loop <path>    run a persistent redacted local service loop over a Unix socket\n"
      "  --run-user-service --windows-named-pipe-once <path>    run one redacted local service request over a current-user Windows named pipe\n"
      "  --run-user-service --windows-named-pipe-loop <path>    run a persistent redacted local service loop over a current-user Windows named pipe\n"
      "  --runtime-smoke-json    run redacted in-memory runtime smoke check\n";
  const std::string unknown = "unknown sentrel command\n";
  // --version is answered only alone: with an extra word it is the unknown command (64). When
  // --help comes first, the usage text wins. Matching is case-sensitive, so --VERSION is unknown.
  const Case cases[] = {
      {"Version", {"--version"}, clean_env, "sentrel " + version + "\n", "", 0},
      {"VersionWithExtra", {"--version", "x"}, clean_env, "", unknown, 64},
      {"VersionAfterHelp", {"--help", "--version"}, clean_env, usage, "", 0},
      {"Help", {"--help"}, clean_env, usage, "", 0},
      {"NoArguments", {}, clean_env, usage, "", 0},
      {"UpperCaseVersion", {"--VERSION"}, clean_env, "", unknown, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same checks as harnex's table, run against SENTREL_PATH.
    const auto r = run(SENTREL_PATH, c.args, c.env);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

}  // namespace
