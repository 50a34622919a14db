// harnex --persistent-session-json on real programs: how a command ended,
// the order of the terminal's answers, live reading, history, wrapped rows
// and styles, as a controller sees them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

constexpr auto encode = &test_support::base64url;
constexpr auto decode = &test_support::from_base64url;

using namespace std::chrono_literals;
using test_support::ProcessLaunch;
using test_support::SpawnedProcess;

// The member's text between its quotes, or its bare value; nullopt when the
// line has no such member.
std::optional<std::string> member(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const auto at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  auto begin = at + key.size();
  if (line[begin] == '"') return line.substr(begin + 1, line.find('"', begin + 1) - begin - 1);
  auto end = line.find_first_of(",}", begin);
  return line.substr(begin, end - begin);
}

std::uint64_t number(const std::string& line, const std::string& name) {
  const auto value = member(line, name);
  if (!value) ADD_FAILURE() << name << " missing in " << line.substr(0, 300);
  return value ? std::stoull(*value) : 0;
}

// The decoded texts of a string array member ("lines").
std::vector<std::string> texts(const std::string& line, const std::string& name) {
  std::vector<std::string> out;
  const std::string key = "\"" + name + "\":[";
  auto at = line.find(key);
  if (at == std::string::npos) return out;
  at += key.size();
  while (at < line.size() && line[at] == '"') {
    const auto end = line.find('"', at + 1);
    out.push_back(decode(std::string_view(line).substr(at + 1, end - at - 1)));
    at = end + 1;
    if (line[at] == ',') ++at;
  }
  return out;
}

// The numbers of a flat number array member ("wrapped").
std::vector<std::uint64_t> numbers(const std::string& line, const std::string& name) {
  std::vector<std::uint64_t> out;
  const std::string key = "\"" + name + "\":[";
  auto at = line.find(key);
  if (at == std::string::npos) {
    ADD_FAILURE() << name << " missing";
    return out;
  }
  at += key.size();
  while (at < line.size() && line[at] != ']') {
    std::size_t used = 0;
    out.push_back(std::stoull(line.substr(at), &used));
    at += used;
    if (line[at] == ',') ++at;
  }
  return out;
}

std::string all_frames(const std::string& poll) {
  std::string out;
  const std::string text_key = R"("bytesBase64Url":")";
  for (auto at = poll.find(text_key); at != std::string::npos; at = poll.find(text_key, at)) {
    at += text_key.size();
    const auto end = poll.find('"', at);
    out += decode(std::string_view(poll).substr(at, end - at));
    at = end;
  }
  return out;
}

bool exited(const std::string& line) {
  return line.find(R"("state":"exited")") != std::string::npos;
}

// For screen_until: the command has exited and its last row of text is on
// the screen (an exit can be seen before the last output is read).
std::function<bool(const std::string&)> finished_showing(std::string text) {
  return [text = std::move(text)](const std::string& line) {
    const auto lines = texts(line, "lines");
    return exited(line) && std::find(lines.begin(), lines.end(), text) != lines.end();
  };
}

// One harnex persistent session, past its started line.
class Session {
 public:
  Session(std::vector<std::string> command, std::vector<std::string> options = {})
      : process_(process_launch(std::move(command), std::move(options))) {
    const auto started = process_.read_line(10s);
    EXPECT_TRUE(started && started->find(R"("event":"started")") != std::string::npos)
        << started.value_or("<none>");
  }

  std::string request(const std::string& line) {
    EXPECT_TRUE(process_.write(line + "\n"));
    return process_.read_line(20s).value_or("<no reply>");
  }

  // SCREEN until its line satisfies `done`; the last line.
  std::string screen_until(const std::function<bool(const std::string&)>& done,
                           const std::string& word = "SCREEN") {
    std::string line;
    test_support::eventually([&] { return done(line = request(word)); }, 10s);
    return line;
  }

  bool poll_until_output(std::string_view wanted) {
    return test_support::eventually(
        [&] {
          output_ += all_frames(request("POLL"));
          return output_.find(wanted) != std::string::npos;
        },
        10s);
  }

  SpawnedProcess& process() { return process_; }
  const std::string& output() const { return output_; }

 private:
  static ProcessLaunch process_launch(std::vector<std::string> command,
                                      std::vector<std::string> options) {
    ProcessLaunch proc;
    proc.argv = {HARNEX_PATH, "--persistent-session-json"};
    proc.argv.insert(proc.argv.end(), options.begin(), options.end());
    proc.argv.push_back("--");
    proc.argv.insert(proc.argv.end(), command.begin(), command.end());
    proc.env = {{"BRELLIX_ACTIVE", std::nullopt}};
    return proc;
  }

  SpawnedProcess process_;
  std::string output_;
};

// Twenty inputs of 8000 bytes to a program that asks for the cursor
// position before every small read: every answer comes after the input it
// followed, none inside one.
TEST(HarnexSession, QueryAnswersNeverSpliceIntoInput) {
  for (const bool keep_reading : {false, true}) {
    SCOPED_TRACE(keep_reading ? "keep reading" : "read on request");
    Session session({TEST_CHILD_PATH, "query-reader", "160000"},
                    keep_reading ? std::vector<std::string>{"--keep-reading"}
                                 : std::vector<std::string>{});
    ASSERT_TRUE(session.poll_until_output("ready"));
    for (int i = 0; i < 20; ++i) {
      const std::string reply = session.request(
          "INPUT in-" + std::to_string(i) + " " +
          encode(std::string(8000, static_cast<char>('a' + i))));
      EXPECT_NE(reply.find(R"("inputAccepted":true)"), std::string::npos) << reply;
    }
    ASSERT_TRUE(session.poll_until_output("spliced=")) << session.output().substr(0, 200);
    const std::regex summary("answers=([0-9]+) spliced=([0-9]+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(session.output(), m, summary));
    EXPECT_GT(std::stoull(m[1]), 0u);
    EXPECT_EQ(m[2], "0");
  }
}

// A directory of its own for the files the commands write; removed with
// what is in it.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/harnex-session-XXXXXX";
    dir_ = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
  }
  ~Scratch() {
    for (const char* name : {"done", "ok", "fail", "script"}) ::unlink(path(name).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  bool has(const std::string& name) const {
    struct stat info {};
    return ::stat(path(name).c_str(), &info) == 0;
  }

 private:
  std::string dir_;
};

// The program runs on while nobody asks: with live reading, seq's 1.3 MB
// reach the screen and the program finishes with no request at all, and
// also while the controller sends requests and reads none of the answers.
TEST(HarnexSession, KeepReadingLetsTheProgramRunWhileNobodyAsks) {
  for (const bool controller_stalls : {false, true}) {
    SCOPED_TRACE(controller_stalls ? "controller reads no answer" : "no request");
    const Scratch scratch;
    Session session({"sh", "-c", "seq 1 200000; date > \"$0\"", scratch.path("done")},
                    {"--keep-reading"});
    if (controller_stalls) {
      std::string requests;
      for (int i = 0; i < 400; ++i) requests += "SCREEN\n";
      ASSERT_TRUE(session.process().write(requests));
    }
    EXPECT_TRUE(test_support::eventually([&] { return scratch.has("done"); }, 60s));
    if (controller_stalls) {
      for (int i = 0; i < 400; ++i) ASSERT_TRUE(session.process().read_line(20s));
    }
    const std::string screen = session.screen_until(finished_showing("200000"));
    const auto lines = texts(screen, "lines");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "200000"), lines.end()) << screen;
    EXPECT_EQ(member(screen, "exitCode"), "0");
  }
}

// A raw-mode program asks for the cursor position 2 s after the last
// request and gives up after 0.5 s: with live reading it is answered.
TEST(HarnexSession, KeepReadingAnswersQueriesBetweenRequests) {
  const Scratch scratch;
  Session session({"sh", "-c", "\"$0\" ask-cursor 2000 500 && date > \"$1\" || date > \"$2\"",
                   TEST_CHILD_PATH, scratch.path("ok"), scratch.path("fail")},
                  {"--keep-reading"});
  EXPECT_NE(session.request("SCREEN").find(R"("event":"screen")"), std::string::npos);
  ASSERT_TRUE(test_support::eventually(
      [&] { return scratch.has("ok") || scratch.has("fail"); }, 20s));
  EXPECT_TRUE(scratch.has("ok"));
}

// A flood while nobody asks: the frames kept for POLL stay within the
// 256 KiB cap, the oldest dropped and counted, and the screen has it all.
TEST(HarnexSession, KeepReadingKeepsTheNewestFramesWithinTheCap) {
  Session session({"sh", "-c", "\"$0\" flood 20000000; echo; echo end-of-flood",
                   TEST_CHILD_PATH},
                  {"--keep-reading"});
  const std::string screen = session.screen_until(finished_showing("end-of-flood"));
  const auto lines = texts(screen, "lines");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "end-of-flood"), lines.end());
  const std::string poll = session.request("POLL");
  EXPECT_LE(all_frames(poll).size(), 262144u);
  EXPECT_GT(number(poll, "droppedFrameCount"), 0u);
  EXPECT_GE(number(poll, "outputByteCount"), 20000000u);
  EXPECT_NE(all_frames(poll).find("end-of-flood"), std::string::npos);
}

// How a command ended, on the SCREEN line once it has.
TEST(HarnexSession, ScreenSaysHowTheCommandEnded) {
  const Scratch scratch;
  {
    const std::string text = "#!/nonexistent/harnex-interpreter\n";
    FILE* f = std::fopen(scratch.path("script").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ::chmod(scratch.path("script").c_str(), 0755);
  }
  struct Case {
    const char* name;
    std::vector<std::string> command;
    const char* members;
  };
  const std::vector<Case> cases = {
      {"exit 3", {"sh", "-c", "echo hello; exit 3"}, R"("exitCode":3,)"},
      {"SIGTERM", {"sh", "-c", "kill -TERM $$"}, R"("exitSignal":15,)"},
      {"a directory", {"/tmp"}, R"("exitCode":127,"startFailure":"not_executable",)"},
      {"missing interpreter", {scratch.path("script")},
       R"("exitCode":127,"startFailure":"bad_interpreter",)"},
      {"no such program", {"harnex-no-such-program"},
       R"("exitCode":127,"startFailure":"not_found",)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(c.command);
    const std::string screen = session.screen_until([](const std::string& line) {
      return line.find(R"("state":"exited")") != std::string::npos;
    });
    EXPECT_NE(screen.find(std::string(c.members) + R"("inputByteCount")"), std::string::npos)
        << screen;
  }
}


// Every kept row from `first` on, page by page, as a controller pages.
std::vector<std::string> history_from(Session& session, std::uint64_t first) {
  std::vector<std::string> rows;
  for (;;) {
    const std::string line = session.request("HISTORY " + std::to_string(first) + " 1000");
    const auto page = texts(line, "lines");
    if (page.empty()) return rows;
    EXPECT_EQ(number(line, "firstRow"), first);
    rows.insert(rows.end(), page.begin(), page.end());
    first += page.size();
  }
}

// seq's 30000 lines read back through HISTORY, history and screen alike.
TEST(HarnexSession, HistoryPagesThroughEverythingPrinted) {
  Session session({"seq", "1", "30000"}, {"--history-rows", "40000"});
  const std::string screen = session.screen_until(finished_showing("30000"));
  EXPECT_EQ(number(screen, "oldestRow"), 0u);
  EXPECT_EQ(number(screen, "topRow"), 30001u - 24u);
  auto rows = history_from(session, 0);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  ASSERT_EQ(rows.size(), 30000u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i], std::to_string(i + 1)) << "row " << i;
  }
}

// A small bound gives up the oldest rows: a request for row 0 starts at the
// oldest kept row and says so; a row past the newest gives no lines.
TEST(HarnexSession, HistoryGivesUpTheOldestRowsPastItsBound) {
  Session session({"seq", "1", "1000"}, {"--history-rows", "100"});
  session.screen_until(finished_showing("1000"));
  const std::string line = session.request("HISTORY 0 5");
  const std::uint64_t oldest = number(line, "oldestRow");
  EXPECT_EQ(number(line, "firstRow"), oldest);
  EXPECT_EQ(number(line, "topRow") - oldest, 100u);
  EXPECT_EQ(number(line, "historyLimit"), 100u);
  EXPECT_EQ(number(line, "givenUpRowCount"), oldest);
  EXPECT_EQ(texts(line, "lines"),
            (std::vector<std::string>{std::to_string(oldest + 1), std::to_string(oldest + 2),
                                      std::to_string(oldest + 3), std::to_string(oldest + 4),
                                      std::to_string(oldest + 5)}));
  EXPECT_EQ(member(line, "exitCode"), "0");
  const std::string past = session.request("HISTORY 5000 10");
  EXPECT_NE(past.find(R"("lines":[],"wrapped":[])"), std::string::npos) << past;
  EXPECT_EQ(session.request("HISTORY 0 1001").find(R"("code":"invalid_command")") !=
                std::string::npos,
            true);
}

// A 100-character word across the 80-column edge: the wrapped flag joins it.
TEST(HarnexSession, WrappedRowsJoinALongWord) {
  const std::string word(100, 'w');
  Session session({"sh", "-c", "printf 'before\\n%s\\nafter\\n' \"$0\"", word});
  const std::string screen = session.screen_until(finished_showing("after"));
  const auto lines = texts(screen, "lines");
  const auto wrapped = numbers(screen, "wrapped");
  std::vector<std::string> logical;
  std::string current;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    current += lines[i];
    if (std::find(wrapped.begin(), wrapped.end(), i) == wrapped.end()) {
      logical.push_back(std::exchange(current, {}));
    }
  }
  ASSERT_GE(logical.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(logical.begin(), logical.begin() + 3),
            (std::vector<std::string>{"before", word, "after"}));
  EXPECT_EQ(wrapped, std::vector<std::uint64_t>{1});
}

// A menu whose selection shows only in reverse video: the selected row is
// found from the styles (runs end with the row's text: its trailing blanks
// are not reported); colours come as palette indexes and #rrggbb.
TEST(HarnexSession, ScreenStylesShowTheSelectionAndColours) {
  Session session(
      {"sh", "-c",
       "printf 'Pick one\\n  alpha\\n\\033[7m  beta  \\033[0m\\n  gamma\\n"
       "\\033[1;31mred\\033[0m \\033[38;2;1;2;255;48;5;200mrgb\\033[0m\\n'"});
  session.screen_until(finished_showing("red rgb"));
  const std::string plain = session.request("SCREEN");
  EXPECT_EQ(plain.find(R"("styles")"), std::string::npos);
  const std::string styled = session.request("SCREEN styles");
  EXPECT_EQ(member(styled, "screenHash"), member(plain, "screenHash"));
  const auto begin = styled.find(R"("styles":[)");
  ASSERT_NE(begin, std::string::npos) << styled;
  EXPECT_EQ(styled.substr(begin, styled.find(R"(,"exitCode")") - begin),
            R"("styles":[[],[],[[0,6,"r","",""]],[],[[0,3,"b","1",""],[4,3,"","#0102ff","200"]],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[]])");
}

}  // namespace
