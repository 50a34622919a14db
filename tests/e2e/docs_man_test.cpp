// The manual pages: they render without a single warning, and what they show
// matches the programs (every option of the help text, the usage text and
// the example lines, as the built programs print them).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using test_support::ProcessResult;
using test_support::ProcessLaunch;
using test_support::run_process;

// The checkout's docs/man, found from this file's own path (the build passes
// absolute source paths to the compiler).
std::string man_page(const std::string& name) {
  // __FILE__ is absolute here, so cutting at the last "/tests/e2e/" gives the checkout root:
  // "/src/p/tests/e2e/docs_man_test.cpp" and "harnex.1" become "/src/p/docs/man/harnex.1".
  std::string path = __FILE__;
  return path.substr(0, path.rfind("/tests/e2e/")) + "/docs/man/" + name;
}

bool have(const std::string& program) {
  ProcessLaunch proc;
  // The program name goes in as $0, an argument rather than script text, and `command -v` exits 0
  // only when the name resolves.
  proc.argv = {"sh", "-c", "command -v \"$0\" >/dev/null", program};
  return run_process(proc).status == 0;
}

ProcessResult run(std::vector<std::string> argv, std::string input = "") {
  ProcessLaunch proc;
  proc.argv = std::move(argv);
  // A fixed width of 100, cat as pager and one UTF-8 locale make man and groff write plain,
  // repeatable text straight into the captured output.
  proc.env = {{"BRELLIX_ACTIVE", std::nullopt}, {"MANWIDTH", "100"}, {"MANPAGER", "cat"},
              {"PAGER", "cat"}, {"LC_ALL", "C.UTF-8"}};
  proc.stdin_data = std::move(input);
  return run_process(proc);
}

// The page as plain text: no bold, underline, overstrike or colour.
std::string render(const std::string& page) {
  // The -P options go to grotty and turn off SGR colour, bold, underline and overstrike, so the
  // page is bare characters that find() can match against program output.
  const auto r = run({"groff", "-man", "-Tutf8", "-ww", "-P-c", "-P-b", "-P-u", "-P-o",
                      man_page(page)});
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void; a failure is still recorded and the text is returned.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  return r.out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Blank lines are dropped, so the line counts checked below ignore them, and an empty line can
    // never trivially "match" the page.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

class ManPages : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp skips each test body, because all of them need groff.
    if (!have("groff")) GTEST_SKIP() << "groff is not installed";
  }
};

TEST_F(ManPages, RenderWithoutWarnings) {
  for (const char* page : {"harnex.1", "sentrel.1", "harnex-mcp.1"}) {
    SCOPED_TRACE(page);
    // -z throws the output away; with -ww, any warning groff finds lands in err, which must stay
    // empty.
    const auto r = run({"groff", "-man", "-Tutf8", "-ww", "-z", man_page(page)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (have("man")) {
      const auto m = run({"man", "--warnings", "-l", man_page(page)});
      EXPECT_EQ(m.status, 0);
      EXPECT_EQ(m.err, "");
      // man printing the page proves it has an EXIT STATUS section.
      EXPECT_NE(m.out.find("EXIT STATUS"), std::string::npos);
    }
  }
}

TEST_F(ManPages, HarnexPageShowsEveryOptionAndTheProgramsLines) {
  const std::string page = render("harnex.1");
  const auto help = run({HARNEX_PATH, "--help"});
  ASSERT_EQ(help.status, 0);
  std::istringstream words(help.out);
  for (std::string word; words >> word;) {
    while (!word.empty() && (word.back() == ',' || word.back() == ';')) word.pop_back();
    if (word.rfind("-", 0) != 0 || word == "--") continue;
    const std::string option = word.substr(0, word.find('|'));
    SCOPED_TRACE(option);
    EXPECT_NE(page.find(option), std::string::npos);
  }
  const std::vector<std::vector<std::string>> runs = {
      {HARNEX_PATH, "--plan-json", "--", "ls", "-la"},
      {HARNEX_PATH, "--exec-fixture-json", "--", "sh", "-c", "exit 3"},
      {HARNEX_PATH, "--read-only-output-json", "--", "printf", "hi"},
  };
  for (const auto& argv : runs) {
    const auto r = run(argv);
    // The check for non-empty output comes first because size() - 1 on an empty string would wrap
    // around.
    ASSERT_FALSE(r.out.empty());
    SCOPED_TRACE(r.out);
    // Only the last character is dropped, so the rest of the output, across any lines it has, must
    // appear as one piece of the page.
    EXPECT_NE(page.find(r.out.substr(0, r.out.size() - 1)), std::string::npos);
  }
  const auto session = run({HARNEX_PATH, "--persistent-session-json", "--", "cat"},
                           "INPUT a1 ZWNobyBoaQo\nRESIZE 100 30\npoll\nCLOSE\n");
  ASSERT_EQ(session.status, 0);
  const auto session_lines = lines_of(session.out);
  // Exactly five non-empty lines from the four input lines; otherwise the per-line page check
  // would test the wrong set.
  ASSERT_EQ(session_lines.size(), 5u);
  for (const auto& line : session_lines) {
    SCOPED_TRACE(line);
    EXPECT_NE(page.find(line), std::string::npos);
  }
}

TEST_F(ManPages, SentrelPageShowsTheUsageTextAndTheProgramsLines) {
  const std::string page = render("sentrel.1");
  const auto usage = run({SENTREL_PATH, "--help"});
  ASSERT_EQ(usage.status, 0);
  const auto smoke = run({SENTREL_PATH, "--runtime-smoke-json"});
  const auto loop = run({SENTREL_PATH, "--run-user-service", "--stdio-loop"},
                        "REGISTER 7\nUPDATE_RUNNING 7\nATTACH 7\nREADINESS 7\n"
                        "HANDOFF 7 3 5 1 false\nSNAPSHOT\nREVOKE 7\nREVOKE_ALL\nATTACH 9\n"
                        "attach 7\nshutdown\n");
  const auto noop = run({SENTREL_PATH, "--run-user-service", "--stdio-once"});
  // Eleven non-empty lines, the same count as the lines fed on standard input.
  ASSERT_EQ(lines_of(loop.out).size(), 11u);
  for (const auto& text : {usage.out, smoke.out, loop.out, noop.out}) {
    for (const auto& line : lines_of(text)) {
      SCOPED_TRACE(line);
      EXPECT_NE(page.find(line), std::string::npos);
    }
  }
}

TEST_F(ManPages, HarnexMcpPageShowsEveryOptionAndTool) {
  const std::string page = render("harnex-mcp.1");
  const auto usage = run({HARNEX_MCP_PATH, "--help"});
  ASSERT_EQ(usage.status, 0);
  std::istringstream words(usage.out);
  for (std::string word; words >> word;) {
    // Here only words starting "--" and longer than two count, with no punctuation stripped.
    if (word.rfind("--", 0) != 0 || word.size() < 3) continue;
    SCOPED_TRACE(word);
    EXPECT_NE(page.find(word), std::string::npos);
  }
  const auto listed = run({HARNEX_MCP_PATH},
                          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
                          "\n"
                          R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                          "\n");
  ASSERT_EQ(listed.status, 0);
  std::size_t tools = 0;
  const std::string marker = R"("name":")";
  // Each "name":" occurrence is read up to its closing quote; searching again from at + 1 moves
  // past the current match.
  for (std::size_t at = listed.out.find(marker); at != std::string::npos; at = listed.out.find(marker, at + 1)) {
    const std::size_t start = at + marker.size();
    const std::string name = listed.out.substr(start, listed.out.find('"', start) - start);
    if (name.rfind("terminal_", 0) != 0) continue;
    ++tools;
    SCOPED_TRACE(name);
    EXPECT_NE(page.find(name), std::string::npos);
  }
  // Exactly twelve terminal_ tools must be listed, so the count fails if tools are added or
  // removed.
  EXPECT_EQ(tools, 12u);
}

}  // namespace
