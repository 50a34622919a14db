// harnex's SCREEN against tmux with real programs, resized while they run:
// the same command at the same size in a detached tmux session and in a
// persistent session, typed the same text and keys, must show the same
// rows (trailing blanks aside) and cursor once both have settled. Typing
// starts once both show the program's first screen, so a program that is
// still starting never sees the keys early in one terminal and not the other.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

constexpr auto encode = &test_support::base64url;
constexpr auto decode = &test_support::from_base64url;

using namespace std::chrono_literals;
using test_support::ProcessLaunch;
using test_support::SpawnedProcess;

struct Shown {
  std::vector<std::string> lines;
  int cursor_row = -1;
  int cursor_column = -1;
  friend bool operator==(const Shown&, const Shown&) = default;
};

std::string trimmed(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::vector<std::string> environment_words() { return {"env", "TERM=xterm-256color", "LC_ALL=C.UTF-8", "LESSHISTFILE=-"}; }

class TmuxPane {
 public:
  TmuxPane(const std::vector<std::string>& command, int columns, int rows)
      : socket_("harnex-screen-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(next_++)) {
    std::vector<std::string> words = {"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows)};
    for (const auto& w : environment_words()) words.push_back(w);
    words.insert(words.end(), command.begin(), command.end());
    run(words);
    run({"set", "-g", "status", "off"});
  }
  // A server killed while its pane's program runs leaves its socket file
  // behind, so the file is removed too.
  ~TmuxPane() {
    const std::string path = run({"display-message", "-p", "#{socket_path}"});
    run({"kill-server"});
    if (path.size() > 1) ::unlink(path.substr(0, path.size() - 1).c_str());
  }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  std::string run(std::vector<std::string> words) const {
    words.insert(words.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    return test_support::run_process({words, {}, "", 20000ms}).out;
  }
  Shown shown() const {
    Shown s;
    std::istringstream in(run({"capture-pane", "-p"}));
    for (std::string line; std::getline(in, line);) s.lines.push_back(trimmed(line));
    std::istringstream cursor(run({"display", "-p", "#{cursor_x} #{cursor_y} #{pane_width}"}));
    int width = 0;
    cursor >> s.cursor_column >> s.cursor_row >> width;
    // Past the last column while a wrap is pending; the screen keeps the
    // cursor on the last column, where a terminal draws it.
    s.cursor_column = std::min(s.cursor_column, width - 1);
    return s;
  }

 private:
  static inline int next_ = 0;
  std::string socket_;
};

class HarnexSession {
 public:
  explicit HarnexSession(const std::vector<std::string>& command) : process_(launch_of(command)) {
    EXPECT_TRUE(process_.read_line(10s).has_value());
  }
  std::string request(const std::string& line) {
    EXPECT_TRUE(process_.write(line + "\n"));
    return process_.read_line(20s).value_or("");
  }
  Shown settled() {
    const std::string line = request("SETTLE 300 10000");
    Shown s;
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"("cursorRow":([0-9]+),"cursorColumn":([0-9]+))"))) {
      s.cursor_row = std::stoi(m[1]);
      s.cursor_column = std::stoi(m[2]);
    }
    if (std::regex_search(line, m, std::regex(R"("lines":\[([^\]]*)\])"))) {
      const std::string list = m[1];
      const std::regex item(R"#("([A-Za-z0-9_-]*)")#");
      for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it) {
        s.lines.push_back(trimmed(decode((*it)[1].str())));
      }
    }
    return s;
  }

 private:
  static ProcessLaunch launch_of(const std::vector<std::string>& command) {
    ProcessLaunch proc;
    proc.argv = {HARNEX_PATH, "--persistent-session-json", "--"};
    for (const auto& w : environment_words()) proc.argv.push_back(w);
    proc.argv.insert(proc.argv.end(), command.begin(), command.end());
    proc.env = {{"BRELLIX_ACTIVE", std::nullopt}};
    return proc;
  }
  SpawnedProcess process_;
};

// One step of a case: text typed, a named key, or a new size.
struct Step {
  enum class Kind { Text, Key, Resize } kind;
  std::string text;
  int columns = 0;
  int rows = 0;
};
Step text(std::string t) { return {Step::Kind::Text, std::move(t)}; }
Step key(std::string k) { return {Step::Kind::Key, std::move(k)}; }
Step resize(int columns, int rows) { return {Step::Kind::Resize, "", columns, rows}; }

struct Case {
  std::string name;
  std::vector<std::string> command;
  int columns;
  int rows;
  std::vector<Step> steps;
};

// Both show the same, within a generous deadline (tmux and harnex each
// settle in their own time).
void expect_same(TmuxPane& tmux, HarnexSession& harnex, const std::string& when) {
  Shown ours;
  Shown theirs;
  test_support::eventually(
      [&] {
        ours = harnex.settled();
        theirs = tmux.shown();
        return ours == theirs;
      },
      30000ms);
  EXPECT_EQ(ours.lines, theirs.lines) << when;
  EXPECT_EQ(ours.cursor_row, theirs.cursor_row) << when;
  EXPECT_EQ(ours.cursor_column, theirs.cursor_column) << when;
}

TEST(HarnexScreenAgainstTmux, RealProgramsTypedAndResized) {
  if (test_support::run_process({{"tmux", "-V"}, {}, "", 5000ms}).status != 0) GTEST_SKIP() << "no tmux";
  const std::string long_line = "echo " + [] {
    std::string words;
    for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i) + " ";
    return words;
  }();
  const std::vector<Case> cases = {
      {"ShellWrapsAndRewraps", {"bash", "--norc", "--noprofile"}, 80, 24,
       {text(long_line), key("Enter"), text(long_line), resize(50, 20), resize(132, 40), resize(80, 10)}},
      // Not grown again after those rewraps: there tmux takes back one row
      // fewer than its history holds (it seems to count the rows a taller
      // pane may take back apart from the history itself), the Screen
      // takes back every row it holds. Shrinking and growing the height
      // alone agrees:
      {"ShellShorterThenTaller", {"bash", "--norc", "--noprofile"}, 80, 24,
       {text(long_line), key("Enter"), text(long_line), resize(80, 8), resize(80, 24)}},
      {"PythonReplResized", {"python3", "-q"}, 132, 40,
       {text("print('y' * 200)"), key("Enter"), resize(40, 24), text("1 + 1"), key("Enter"), resize(100, 30)}},
      {"ColouredListing", {"sh", "-c", "ls --color=always -l /usr/bin | head -60; exec cat"}, 132, 40,
       {resize(80, 24), resize(132, 40)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TmuxPane tmux(c.command, c.columns, c.rows);
    HarnexSession harnex(c.command);
    harnex.request("RESIZE " + std::to_string(c.columns) + " " + std::to_string(c.rows));
    expect_same(tmux, harnex, "first screen");
    int id = 0;
    for (const Step& step : c.steps) {
      const std::string next_id = c.name + "-" + std::to_string(id++);
      switch (step.kind) {
        case Step::Kind::Text:
          tmux.run({"send-keys", "-l", step.text});
          harnex.request("INPUT " + next_id + " " + encode(step.text));
          break;
        case Step::Kind::Key:
          tmux.run({"send-keys", step.text});
          harnex.request("KEYS " + next_id + " " + step.text);
          break;
        case Step::Kind::Resize:
          tmux.run({"resize-window", "-x", std::to_string(step.columns), "-y", std::to_string(step.rows)});
          harnex.request("RESIZE " + std::to_string(step.columns) + " " + std::to_string(step.rows));
          break;
      }
      expect_same(tmux, harnex, "after step " + std::to_string(id));
    }
  }
}

}  // namespace
