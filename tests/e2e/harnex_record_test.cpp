// Recordings of real programs, played by Debian's asciinema: a persistent
// session records a shell running a coloured listing, a script that sends
// its working directory, the clipboard and a title, vim, and top; the
// recording played with `asciinema cat` in a fresh tmux pane of the same
// size ends on the rows harnex's last SCREEN showed, and none of the
// private strings is in the file. A password read with echo off is nowhere
// in it. Bad paths and bad markers get their codes.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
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

std::string trimmed(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool have(const std::vector<std::string>& probe) {
  return test_support::run_process({probe, {}, "", 10000ms}).status == 0;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/harnex-record-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { (void)test_support::run_process({{"rm", "-rf", path_}, {}, "", 10000ms}); }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

const std::vector<std::string> environment = {"env", "TERM=xterm-256color", "LC_ALL=C.UTF-8",
                                              "PS1=$ ", "HOME=/tmp"};

// A persistent session with the given harnex options.
class HarnexSession {
 public:
  HarnexSession(const std::vector<std::string>& options, const std::vector<std::string>& command)
      : process_(launch_of(options, command)) {}
  std::optional<std::string> started() { return process_.read_line(10s); }
  std::string request(const std::string& line) {
    EXPECT_TRUE(process_.write(line + "\n"));
    return process_.read_line(20s).value_or("");
  }
  void type(const std::string& text) {
    request("INPUT in" + std::to_string(next_id_++) + " " + encode(text));
  }
  // The screen once quiet for 300 ms: its rows, trailing blanks removed.
  std::vector<std::string> settled() {
    const std::string line = request("SETTLE 300 10000");
    std::vector<std::string> lines;
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"("lines":\[([^\]]*)\])"))) {
      const std::string list = m[1];
      const std::regex item(R"#("([A-Za-z0-9_-]*)")#");
      for (auto it = std::sregex_iterator(list.begin(), list.end(), item);
           it != std::sregex_iterator(); ++it) {
        lines.push_back(trimmed(decode((*it)[1].str())));
      }
    }
    return lines;
  }
  // Settled until `predicate` holds for the screen, which is returned.
  std::vector<std::string> until(const std::function<bool(const std::string&)>& predicate) {
    std::vector<std::string> lines;
    std::string all;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          lines = settled();
          all.clear();
          for (const auto& l : lines) all += l + "\n";
          return predicate(all);
        },
        30000ms))
        << all;
    return lines;
  }
  int close() {
    request("CLOSE");
    process_.close_stdin();
    return process_.wait(20000ms).value_or(-1);
  }

 private:
  static ProcessLaunch launch_of(const std::vector<std::string>& options,
                                 const std::vector<std::string>& command) {
    ProcessLaunch proc;
    proc.argv = {HARNEX_PATH, "--persistent-session-json"};
    proc.argv.insert(proc.argv.end(), options.begin(), options.end());
    proc.argv.push_back("--");
    proc.argv.insert(proc.argv.end(), environment.begin(), environment.end());
    proc.argv.insert(proc.argv.end(), command.begin(), command.end());
    proc.env = {{"BRELLIX_ACTIVE", std::nullopt}, {"TERM", "xterm-256color"}};
    return proc;
  }
  SpawnedProcess process_;
  int next_id_ = 0;
};

// A fresh detached tmux server with one 80x24 pane running `command`.
class TmuxPane {
 public:
  explicit TmuxPane(const std::vector<std::string>& command)
      : socket_("harnex-record-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(next_++)) {
    std::vector<std::string> words = {"new-session", "-d", "-x", "80", "-y", "24", "env",
                                      "-u", "BRELLIX_ACTIVE", "TERM=xterm-256color",
                                      "LC_ALL=C.UTF-8"};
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
  // Waits until the pane's text contains `text`.
  bool shows(std::string_view text) const {
    return test_support::eventually(
        [&] { return run({"capture-pane", "-p"}).find(text) != std::string::npos; }, 20000ms);
  }

 private:
  static inline int next_ = 0;
  std::string socket_;
};

// `asciinema cat <file>` in a fresh pane, which stays once it has played.
std::vector<std::string> playback(const std::string& file) {
  // No echo: the pane's answers to queries in the recording (vim asks for
  // the cursor) must not be echoed once the player has ended.
  return {"sh", "-c", "stty -echo; asciinema cat \"$0\"; exec sleep 600", file};
}

bool contains(const std::string& text, std::string_view word) {
  return text.find(word) != std::string::npos;
}

// The rows of a played recording, once they stop changing into `expected`.
void expect_played_as(const std::string& file, const std::vector<std::string>& expected) {
  TmuxPane pane(playback(file));
  std::vector<std::string> shown;
  test_support::eventually([&] { return (shown = pane.shown()) == expected; }, 30000ms);
  EXPECT_EQ(shown, expected);
}

// The header parses as the documented members only.
void expect_header(const std::string& text) {
  const std::string header = text.substr(0, text.find('\n'));
  EXPECT_TRUE(std::regex_match(
      header, std::regex(R"(\{"version":2,"width":80,"height":24,"timestamp":[0-9]+,"env":\{"TERM":"xterm-256color"\}\})")))
      << header;
}

class HarnexRecord : public testing::Test {
 protected:
  void SetUp() override {
    if (!have({"tmux", "-V"}) || !have({"asciinema", "--version"})) {
      GTEST_SKIP() << "tmux or asciinema missing";
    }
  }
  TempDir dir_;
};

TEST_F(HarnexRecord, ShellWithPrivateStringsPlaysAsItShowed) {
  const std::string script = dir_ / "private.sh";
  std::ofstream(script)
      << "printf '\\033]7;file://secrethost/secret/dir\\007'\n"
         "printf '\\033]52;c;c2VjcmV0LWNsaXA=\\007'\n"
         "printf '\\033]0;secret-title\\007'\n"
         "printf '\\033]2;secret-window\\033\\\\'\n"
         "printf '\\033]133;A\\007\\033]633;E;secret-command\\007'\n"
         "printf '\\033]8;;file://secrethost/x\\033\\\\linked\\033]8;;\\033\\\\\\n'\n"
         "echo shown-after\n";
  const std::string file = dir_ / "shell.cast";
  HarnexSession harnex({"--record", file}, {"bash", "--norc", "--noprofile"});
  ASSERT_TRUE(harnex.started());
  harnex.type("ls --color=always -F /usr/share | head -30\r");
  harnex.type("sh " + script + "\r");
  const auto last = harnex.until([](const std::string& s) { return contains(s, "shown-after\n$"); });
  EXPECT_EQ(harnex.request("MARK script-done"),
            R"({"component":"harnex","mode":"persistent-session","event":"mark","ok":true,"recording":true})");
  EXPECT_EQ(harnex.close(), 0);

  const std::string text = read_file(file);
  expect_header(text);
  for (const char* secret : {"secrethost", "secret/dir", "c2VjcmV0", "secret-title", "secret-window",
                             "secret-command", "]52", "]7;", "]0;"}) {
    EXPECT_FALSE(contains(text, secret)) << secret;
  }
  EXPECT_TRUE(contains(text, R"(,"m","script-done"])"));
  EXPECT_TRUE(contains(text, "linked"));
  EXPECT_TRUE(contains(text, "\\u001b[")) << "the colours stay";
  expect_played_as(file, last);
}

TEST_F(HarnexRecord, VimAndTopPlayAsTheyShowed) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::vector<std::string> typed;
    std::string done;  // on the screen once the program has drawn what is compared
  };
  const std::vector<Case> cases = {
      {"Vim",
       {"vim", "-u", "NONE", "-i", "NONE", "-N", "-n"},
       {"ihello from vim\x1b", ":set number\r", "yyp"},
       "  2 hello from vim"},
      // top for about two seconds, then the shell's prompt after it.
      {"Top",
       {"bash", "--norc", "--noprofile"},
       {"top -d 0.5 -n 4; echo top-ended\r"},
       "top-ended\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_ / (std::string(c.name) + ".cast");
    HarnexSession harnex({"--record", file}, c.command);
    ASSERT_TRUE(harnex.started());
    harnex.settled();
    for (const std::string& t : c.typed) {
      harnex.type(t);
      harnex.settled();
    }
    const auto last = harnex.until([&](const std::string& s) { return contains(s, c.done); });
    harnex.close();
    const std::string text = read_file(file);
    expect_header(text);
    expect_played_as(file, last);
  }
}

// A password read with echo off, typed with input recording asked for: not
// in the file, though what was typed with echo on is.
TEST_F(HarnexRecord, PasswordNowhereInTheFile) {
  const std::string file = dir_ / "password.cast";
  HarnexSession harnex({"--record", file, "--record-input"}, {"bash", "--norc", "--noprofile"});
  ASSERT_TRUE(harnex.started());
  // The prompt's text is not in the echoed command, so that seeing it means
  // the prompt is there and echo is off.
  harnex.type("p=Password; read -s -p \"$p: \" pw; echo \"got ${#pw}\"\r");
  harnex.until([](const std::string& s) { return contains(s, "Password:"); });
  harnex.type("hunter2-in-the-pipe\r");
  harnex.until([](const std::string& s) { return contains(s, "got 19"); });
  harnex.type("echo plainly-typed\r");
  harnex.until([](const std::string& s) { return contains(s, "plainly-typed\n$"); });
  harnex.close();
  const std::string text = read_file(file);
  EXPECT_FALSE(contains(text, "hunter2")) << text;
  EXPECT_TRUE(contains(text, "plainly-typed"));
  EXPECT_TRUE(contains(text, "got 19"));
}

// One request on a visible launch's control socket: its reply line.
std::string socket_request(const std::string& path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
  }
  ::close(fd);
  return reply;
}

// The texts of the recording's events of one kind, joined.
std::string event_texts(const std::string& recording, std::string_view kind) {
  std::string joined;
  const std::regex event("\\[[0-9.]+,\"" + std::string(kind) + "\",\"(.*)\"\\]");
  std::istringstream in(recording);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, event)) joined += m[1];
  }
  return joined;
}

// The interactive launch with its control channel, typed into by a person
// (tmux's keys) at a shell without line editing, which leaves echo to the
// terminal: with input recording asked for, what they typed with echo on
// is in "i" events, the password they typed with echo off is nowhere; a
// resize of their window is an "r" event.
TEST_F(HarnexRecord, InteractiveLaunchRecordsThePersonsEchoedKeysOnly) {
  const std::string file = dir_ / "visible.cast";
  const std::string id = "lcs_e2e_record_" + std::to_string(::getpid());
  TmuxPane person({"BRELLIX_VISIBLE_CONTROL=1", "BRELLIX_VISIBLE_SESSION_ID=" + id, HARNEX_PATH,
                   "--record", file, "--record-input", "--", "env", "PS1=rec-prompt: ", "sh"});
  ASSERT_TRUE(person.shows("rec-prompt:"));
  person.run({"send-keys", "-l",
              "stty -echo; printf '%s: ' Password; read pw; stty echo; echo; echo \"got ${#pw}\""});
  person.run({"send-keys", "Enter"});
  ASSERT_TRUE(person.shows("Password:"));
  person.run({"send-keys", "-l", "hunter2-typed"});
  person.run({"send-keys", "Enter"});
  ASSERT_TRUE(person.shows("got 13"));
  const std::string socket = "/tmp/brellix-visible-" + id + ".sock";
  EXPECT_EQ(socket_request(socket, "MARK password-given\n"),
            R"({"component":"harnex","mode":"persistent-session","event":"mark","ok":true,"recording":true})");
  EXPECT_EQ(socket_request(socket, "MARK password given\n"),
            R"({"component":"harnex","mode":"persistent-session","event":"error","ok":false,"code":"bad_marker_label","redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})");
  person.run({"resize-window", "-x", "100", "-y", "30"});
  person.run({"send-keys", "-l", "echo typed-with-echo"});
  person.run({"send-keys", "Enter"});
  ASSERT_TRUE(person.shows("typed-with-echo\nrec-prompt:"));
  person.run({"send-keys", "-l", "exit"});
  person.run({"send-keys", "Enter"});
  ASSERT_TRUE(test_support::eventually([&] {
    const std::string text = read_file(file);
    return contains(text, "typed-with-echo\\r\\n") && !person.run({"list-sessions"}).size();
  }, 20000ms));
  const std::string text = read_file(file);
  EXPECT_FALSE(contains(text, "hunter2")) << text;
  EXPECT_TRUE(contains(event_texts(text, "i"), "echo typed-with-echo\\r")) << text;
  EXPECT_TRUE(contains(event_texts(text, "o"), "got 13"));
  EXPECT_TRUE(contains(text, R"(,"r","100x30"])")) << text;
  EXPECT_TRUE(contains(text, R"(,"m","password-given"])")) << text;
  ::unlink(socket.c_str());
}

// The plain interactive launch records what the program printed.
TEST_F(HarnexRecord, PlainLaunchRecordsOutputAndPlaysAsShown) {
  const std::string file = dir_ / "plain.cast";
  TmuxPane person({HARNEX_PATH, "--record", file, "--", "sh", "-c",
                   "ls --color=always -F /usr/share | head -40; printf '\\033]0;secret-title\\007'; "
                   "echo plain-done; exec sleep 600"});
  ASSERT_TRUE(person.shows("plain-done"));
  const std::vector<std::string> shown = person.shown();
  ASSERT_TRUE(test_support::eventually([&] { return contains(read_file(file), "plain-done"); }));
  const std::string text = read_file(file);
  EXPECT_FALSE(contains(text, "secret-title"));
  expect_played_as(file, shown);
}

// A recording on a small file system that fills up: the recording stops,
// MARK says why, the session goes on serving, and the file holds whole
// lines only.
TEST_F(HarnexRecord, FullDiskStopsTheRecordingNotTheSession) {
  const std::string mount_point = dir_ / "small";
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs";
  }
  const std::string file = mount_point + "/full.cast";
  {
    HarnexSession harnex({"--record", file}, {"sh"});
    ASSERT_TRUE(harnex.started());
    harnex.type("i=0; while [ $i -lt 3000 ]; do echo line-$i-of-filler-text; i=$((i+1)); done; "
                "echo filled\r");
    const std::string stopped =
        R"({"component":"harnex","mode":"persistent-session","event":"error","ok":false,"code":"recording_stopped","reason":"record_disk_full","redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})";
    std::string reply;
    EXPECT_TRUE(test_support::eventually([&] {
      harnex.settled();
      return (reply = harnex.request("MARK after-filling")) == stopped;
    }, 30000ms))
        << reply;
    harnex.until([](const std::string& s) { return contains(s, "\nfilled\n"); });
    // The screen and history lines say so from then on.
    EXPECT_TRUE(contains(harnex.request("SCREEN"), R"(,"recordingStopped":"record_disk_full","persistentSession":true,)"));
    EXPECT_TRUE(contains(harnex.request("HISTORY 0 1"), R"(,"recordingStopped":"record_disk_full","persistentSession":true,)"));
    harnex.type("echo still-serving\r");
    harnex.until([](const std::string& s) { return contains(s, "\nstill-serving\n"); });
    EXPECT_EQ(harnex.close(), 0);
  }
  const std::string text = read_file(file);
  ::umount2(mount_point.c_str(), MNT_DETACH);
  ASSERT_FALSE(text.empty());
  expect_header(text);
  EXPECT_EQ(text.back(), '\n');
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(line.ends_with("]") || line.ends_with("}}")) << line;
  }
}

TEST_F(HarnexRecord, BadPathsAndMarkers) {
  std::ofstream(dir_ / "existing") << "kept";
  ASSERT_EQ(::symlink((dir_ / "existing").c_str(), (dir_ / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string path;
    const char* word;
  };
  const std::vector<Case> cases = {
      {"Existing", dir_ / "existing", "record_file_exists"},
      {"Symlink", dir_ / "link", "record_file_symlink"},
      {"Directory", dir_ / "sub", "record_file_directory"},
      {"MissingDirectory", dir_ / "none/x.cast", "record_no_directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessLaunch proc;
    proc.argv = {HARNEX_PATH, "--persistent-session-json", "--record", c.path, "--", "true"};
    proc.env = {{"BRELLIX_ACTIVE", std::nullopt}};
    const auto r = test_support::run_process(proc);
    EXPECT_EQ(r.status, 73);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("cannot create the recording: ") + c.word + "\n");
  }
  EXPECT_EQ(read_file(dir_ / "existing"), "kept");

  const std::string error_head = R"({"component":"harnex","mode":"persistent-session","event":"error","ok":false,"code":")";
  const std::string error_tail = R"(","redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})";
  {
    HarnexSession unrecorded({}, {"cat"});
    ASSERT_TRUE(unrecorded.started());
    EXPECT_EQ(unrecorded.request("MARK tests-started"), error_head + "not_recording" + error_tail);
    EXPECT_EQ(unrecorded.close(), 0);
  }
  HarnexSession recorded({"--record", dir_ / "marks.cast"}, {"cat"});
  ASSERT_TRUE(recorded.started());
  for (const std::string& line :
       std::vector<std::string>{"MARK", "MARK two words", "MARK " + std::string(1000, 'a'),
                                "MARK bad.label", "MARK caf\xC3\xA9"}) {
    EXPECT_EQ(recorded.request(line), error_head + "bad_marker_label" + error_tail) << line;
  }
  EXPECT_EQ(recorded.request("MARK " + std::string(64, 'a')),
            R"({"component":"harnex","mode":"persistent-session","event":"mark","ok":true,"recording":true})");
  EXPECT_EQ(recorded.close(), 0);
}

}  // namespace
