// How harnex ends, mode by mode, with children that make it hard: a child
// that ignores the hang-up and SIGTERM (it writes its pid to a file, so the
// test can check afterwards that it is gone), a stopped child, a grandchild
// that holds the terminal, a controller or a user terminal that stops
// reading, and signals of every terminating kind. After each way out the
// child is gone and the user's terminal has its attributes back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pty_harness.h"
#include "test_support.h"

namespace {

constexpr auto b64 = &test_support::base64url;
constexpr auto unb64 = &test_support::from_base64url;

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::ProcessLaunch;
using test_support::PtyProgram;
using test_support::PtyProgramLaunch;
using test_support::SpawnedProcess;

const std::vector<test_support::EnvChange> clean_env = {
    {"BRELLIX_ACTIVE", std::nullopt},
    {"BRELLIX_VISIBLE_CONTROL", std::nullopt},
    {"BRELLIX_VISIBLE_SESSION_ID", std::nullopt}};

// A directory of its own per test process, for the children's pid files.
class PidFiles {
 public:
  PidFiles() {
    char pattern[] = "/tmp/harnex-termination-XXXXXX";
    dir_ = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
  }
  ~PidFiles() {
    for (const auto& f : files_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string make() {
    files_.push_back(dir_ + "/child" + std::to_string(files_.size()));
    return files_.back();
  }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// The pid a child wrote to `file`, once it is there.
std::optional<pid_t> child_pid(const std::string& file) {
  std::optional<pid_t> pid;
  eventually(
      [&] {
        std::ifstream in(file);
        long value = 0;
        if (in >> value && value > 0) pid = static_cast<pid_t>(value);
        return pid.has_value();
      },
      10000ms);
  return pid;
}

// Alive and not a zombie waiting for whoever adopted it.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// A child that writes its pid, then ignores the hang-up and SIGTERM (ignored
// dispositions survive exec) while it sleeps or floods its terminal.
std::vector<std::string> stubborn(const std::string& pid_file, const char* what = "sleep") {
  return {"sh", "-c",
          std::string("echo $$ > \"$0\"; trap '' HUP TERM; exec \"$1\" ") + what + " 600000",
          pid_file, TEST_CHILD_PATH};
}

ProcessLaunch harnex(std::vector<std::string> mode_and_command) {
  ProcessLaunch proc;
  proc.argv = {HARNEX_PATH};
  proc.argv.insert(proc.argv.end(), mode_and_command.begin(), mode_and_command.end());
  proc.env = clean_env;
  return proc;
}

std::vector<std::string> persistent(std::vector<std::string> command) {
  command.insert(command.begin(), {"--persistent-session-json", "--"});
  return command;
}

std::vector<std::string> plain(std::vector<std::string> command) {
  command.insert(command.begin(), "--");
  return command;
}

// The frames of a poll line, in order: (seq, decoded bytes). Plain string
// search: a poll line can hold a few hundred KB.
std::vector<std::pair<std::uint64_t, std::string>> frames_of(const std::string& line) {
  std::vector<std::pair<std::uint64_t, std::string>> frames;
  static constexpr std::string_view seq_key = R"({"seq":)";
  static constexpr std::string_view bytes_key = R"("bytesBase64Url":")";
  for (std::size_t at = line.find(seq_key); at != std::string::npos; at = line.find(seq_key, at)) {
    at += seq_key.size();
    const std::uint64_t seq = std::strtoull(line.c_str() + at, nullptr, 10);
    const std::size_t begin = line.find(bytes_key, at) + bytes_key.size();
    const std::size_t end = line.find('"', begin);
    frames.emplace_back(seq, unb64(std::string_view(line).substr(begin, end - begin)));
    at = end;
  }
  return frames;
}

std::string field(const std::string& line, const std::string& name) {
  const std::regex re("\"" + name + "\":(\"[^\"]*\"|[0-9]+|true|false|null)");
  std::smatch m;
  return std::regex_search(line, m, re) ? m[1].str() : "";
}

// --- Persistent session ---------------------------------------------------

// Every way out of a persistent session ends a child that ignores SIGHUP and
// SIGTERM: the loop's failures, the controller going away, and signals.
TEST(HarnexTermination, PersistentSessionEndsTheChildOnEveryWayOut) {
  enum class Action { Write, CloseOutputThenWrite, CloseInput, Signal, SignalTwice };
  struct Case {
    const char* name;
    Action action;
    std::string bytes;  // written, for Write
    int sig;            // for Signal
    int status;
    bool by_signal;  // harnex itself ended by `sig`, as the signal would
    const char* err;
  };
  const std::string over_bound = "INPUT big " + b64(std::string(8193, 'x')) + "\n";
  const std::vector<Case> cases = {
      {"end of input", Action::CloseInput, "", 0, 0, false, ""},
      {"CLOSE", Action::Write, "CLOSE\n", 0, 0, false, ""},
      {"line not UTF-8", Action::Write, "\xff\n", 0, 70, false, "child wait failed\n"},
      {"INPUT over the bound", Action::Write, over_bound, 0, 69, false,
       "runtime-launch failed on posix-pty: invalid-launch-plan\n"},
      {"reply not writable", Action::CloseOutputThenWrite, "POLL\n", 0, 70, false,
       "child wait failed\n"},
      {"SIGTERM", Action::Signal, "", SIGTERM, 143, false, ""},
      {"SIGHUP", Action::Signal, "", SIGHUP, 129, false, ""},
      {"SIGINT", Action::Signal, "", SIGINT, 130, false, ""},
      {"SIGTERM twice", Action::SignalTwice, "", SIGTERM, 143, false, ""},
      {"SIGQUIT", Action::Signal, "", SIGQUIT, 128 + SIGQUIT, true, ""},
      {"SIGUSR1", Action::Signal, "", SIGUSR1, 128 + SIGUSR1, true, ""},
      {"SIGALRM", Action::Signal, "", SIGALRM, 128 + SIGALRM, true, ""},
  };
  PidFiles files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = files.make();
    SpawnedProcess h(harnex(persistent(stubborn(file))));
    ASSERT_TRUE(h.read_line(10000ms).has_value());  // started
    const auto child = child_pid(file);
    ASSERT_TRUE(child);
    switch (c.action) {
      case Action::Write:
        ASSERT_TRUE(h.write(c.bytes));
        break;
      case Action::CloseOutputThenWrite:
        h.close_stdout();
        ASSERT_TRUE(h.write(c.bytes));
        break;
      case Action::CloseInput:
        h.close_stdin();
        break;
      case Action::Signal:
        ASSERT_EQ(::kill(h.pid(), c.sig), 0);
        break;
      case Action::SignalTwice:
        ASSERT_EQ(::kill(h.pid(), c.sig), 0);
        ASSERT_EQ(::kill(h.pid(), c.sig), 0);
        break;
    }
    EXPECT_EQ(h.wait(10000ms), c.status);
    EXPECT_EQ(h.killed_by_signal(), c.by_signal);
    EXPECT_EQ(h.read_stderr(), c.err);
    EXPECT_FALSE(alive(*child)) << "the child outlived harnex";
  }
}

// A stopped child is still ended (SIGKILL ends a stopped process; the
// hang-up is followed by SIGCONT), and a controller that reads nothing while
// harnex writes a long poll line does not keep harnex from its signal.
TEST(HarnexTermination, PersistentSessionEndsWithAStoppedChildOrABlockedController) {
  PidFiles files;
  {
    SCOPED_TRACE("stopped child");
    const std::string file = files.make();
    SpawnedProcess h(harnex(persistent(stubborn(file))));
    ASSERT_TRUE(h.read_line(10000ms).has_value());
    const auto child = child_pid(file);
    ASSERT_TRUE(child);
    ASSERT_EQ(::kill(*child, SIGSTOP), 0);
    ASSERT_EQ(::kill(h.pid(), SIGTERM), 0);
    EXPECT_EQ(h.wait(10000ms), 143);
    EXPECT_FALSE(alive(*child));
  }
  {
    SCOPED_TRACE("controller stops reading");
    const std::string file = files.make();
    SpawnedProcess h(harnex(persistent(stubborn(file, "flood-forever"))));
    ASSERT_TRUE(h.read_line(10000ms).has_value());
    const auto child = child_pid(file);
    ASSERT_TRUE(child);
    // Each poll line is up to about 350 KB; a pipe holds far less, so
    // harnex is soon blocked writing one.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(h.write("POLL\n"));
    ::poll(nullptr, 0, 300);
    ASSERT_EQ(::kill(h.pid(), SIGTERM), 0);
    EXPECT_EQ(h.wait(10000ms), 143);
    EXPECT_FALSE(alive(*child));
  }
}

// WAITs until the terminal has shown `text` (or 20 s passed).
bool shows(SpawnedProcess& h, const std::string& text) {
  std::string shown;
  return eventually(
      [&] {
        if (!h.write("WAIT 200\n")) return false;
        const auto line = h.read_line(10000ms);
        if (!line) return false;
        for (const auto& frame : frames_of(*line)) shown += frame.second;
        return shown.find(text) != std::string::npos;
      },
      20000ms);
}

// A child that is busy (reads nothing yet) does not end the session: each
// INPUT is answered once its bytes are queued, and they reach the child when
// it reads. Queued bytes are bounded (1 MiB): an INPUT beyond gets an error
// line, is not counted, and the session goes on.
TEST(HarnexTermination, PersistentSessionQueuesInputForABusyChild) {
  const std::string payload = b64(std::string(8000, 'k'));
  {
    SCOPED_TRACE("delivered as the child reads");
    // Reads nothing for a second, then counts what it reads.
    SpawnedProcess h(harnex(persistent(
        {"sh", "-c", "stty raw -echo; echo ready; sleep 1; head -c 40000 | wc -c | tr -d ' '"})));
    ASSERT_TRUE(h.read_line(10000ms).has_value());
    ASSERT_TRUE(shows(h, "ready"));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(h.write("INPUT k" + std::to_string(i) + " " + payload + "\n"));
      const auto line = h.read_line(10000ms);
      ASSERT_TRUE(line);
      EXPECT_EQ(field(*line, "event"), "\"input\"");
      EXPECT_EQ(field(*line, "inputByteCount"), std::to_string(8000 * (i + 1)));
    }
    EXPECT_TRUE(shows(h, "40000"));
    ASSERT_TRUE(h.write("CLOSE\n"));
    EXPECT_EQ(field(h.read_line(10000ms).value_or(""), "event"), "\"closed\"");
    EXPECT_EQ(h.wait(10000ms), 0);
  }
  {
    SCOPED_TRACE("bounded");
    SpawnedProcess h(harnex(persistent({TEST_CHILD_PATH, "raw-never-read", "600000"})));
    ASSERT_TRUE(h.read_line(10000ms).has_value());
    std::uint64_t accepted = 0;
    int refused = 0;
    std::string last_count;
    for (int i = 0; i < 160; ++i) {
      ASSERT_TRUE(h.write("INPUT q" + std::to_string(i) + " " + payload + "\n"));
      const auto line = h.read_line(10000ms);
      ASSERT_TRUE(line);
      if (field(*line, "event") == "\"input\"") {
        accepted += 8000;
        last_count = field(*line, "inputByteCount");
      } else {
        EXPECT_EQ(*line,
                  R"({"component":"harnex","mode":"persistent-session","event":"error","ok":false,)"
                  R"("code":"persistent_session_write_failed",)"
                  R"("redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})");
        ++refused;
      }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GE(accepted, std::uint64_t{1} << 20);
    EXPECT_EQ(last_count, std::to_string(accepted));
    ASSERT_TRUE(h.write("CLOSE\n"));
    EXPECT_EQ(field(h.read_line(10000ms).value_or(""), "event"), "\"closed\"");
    EXPECT_EQ(h.wait(10000ms), 0);
  }
}

// A controller that polls back to back gets every byte of a long flood: a
// drain reads no more than the session keeps, so nothing is dropped, and
// the child simply waits for the terminal between polls.
TEST(HarnexTermination, PersistentSessionPollsLoseNoByteOfAFlood) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  constexpr std::uint64_t lines = std::uint64_t{4} << 20;  // sanitizers: 8 MiB of lines
#else
  constexpr std::uint64_t lines = std::uint64_t{32} << 20;  // 64 MiB of "y\n"
#endif
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr std::uint64_t lines = std::uint64_t{4} << 20;
#else
  constexpr std::uint64_t lines = std::uint64_t{32} << 20;
#endif
  SpawnedProcess h(harnex(persistent({"sh", "-c", "yes | head -c " + std::to_string(2 * lines)})));
  ASSERT_TRUE(h.read_line(10000ms).has_value());
  const std::uint64_t expected_bytes = 3 * lines;  // the terminal shows "y\r\n"
  std::uint64_t received = 0;
  std::uint64_t next_seq = 1;
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (received < expected_bytes && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(h.write("POLL\n"));
    const auto line = h.read_line(30000ms);
    ASSERT_TRUE(line);
    for (const auto& [seq, bytes] : frames_of(*line)) {
      ASSERT_EQ(seq, next_seq) << "a frame was dropped";
      ++next_seq;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != "y\r\n"[(received + i) % 3]) FAIL() << "byte " << received + i << " differs";
      }
      received += bytes.size();
    }
    last = *line;
  }
  EXPECT_EQ(received, expected_bytes);
  EXPECT_EQ(field(last, "droppedFrameCount"), "0");
  ASSERT_TRUE(h.write("CLOSE\n"));
  EXPECT_EQ(h.wait(10000ms), 0);
}

// --- Plain launch --------------------------------------------------------------

// The plain launch ends its child however it ends: a signal (128 + n for
// SIGTERM, SIGHUP and SIGINT, the signal itself for the others), with its
// standard output read or a pipe nobody reads, and a grandchild that keeps
// the terminal after the child's own exit. So do the read-only capture and
// the fixture run.
TEST(HarnexTermination, PlainLaunchEndsTheChildOnEveryWayOut) {
  struct Case {
    const char* name;
    const char* what;  // what the stubborn child does
    int sig;
    int status;
    bool by_signal;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", "sleep", SIGTERM, 143, false},
      {"SIGHUP", "sleep", SIGHUP, 129, false},
      {"SIGINT", "sleep", SIGINT, 130, false},
      {"SIGUSR2", "sleep", SIGUSR2, 128 + SIGUSR2, true},
      {"SIGTERM, output not read", "flood-forever", SIGTERM, 143, false},
  };
  PidFiles files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = files.make();
    SpawnedProcess h(harnex(plain(stubborn(file, c.what))));
    const auto child = child_pid(file);
    ASSERT_TRUE(child);
    ::poll(nullptr, 0, 200);  // a flood fills the output pipe meanwhile
    ASSERT_EQ(::kill(h.pid(), c.sig), 0);
    EXPECT_EQ(h.wait(10000ms), c.status);
    EXPECT_EQ(h.killed_by_signal(), c.by_signal);
    EXPECT_FALSE(alive(*child));
  }
  // The modes that run a command to its end report nothing for a signal:
  // they end the command, then end harnex by the signal.
  for (const char* mode : {"--read-only-output-json", "--exec-fixture"}) {
    SCOPED_TRACE(mode);
    const std::string file = files.make();
    auto argv = plain(stubborn(file));
    argv.insert(argv.begin(), mode);
    SpawnedProcess h(harnex(argv));
    const auto child = child_pid(file);
    ASSERT_TRUE(child);
    ASSERT_EQ(::kill(h.pid(), SIGTERM), 0);
    EXPECT_EQ(h.wait(10000ms), 143);
    EXPECT_TRUE(h.killed_by_signal());
    EXPECT_FALSE(alive(*child));
  }
  {
    SCOPED_TRACE("grandchild holding the terminal");
    const std::string file = files.make();
    const std::string script = "sh -c 'echo $$ > \"$0\"; trap \"\" HUP; exec \"$1\" sleep 600000' \"$0\" \"$1\" & "
        "while [ ! -s \"$0\" ]; do sleep 0.05; done; exit 4";
    SpawnedProcess h(harnex(plain({"sh", "-c", script, file, TEST_CHILD_PATH})));
    const auto grandchild = child_pid(file);
    ASSERT_TRUE(grandchild);
    EXPECT_EQ(h.wait(10000ms), 4);
    EXPECT_TRUE(eventually([&] { return !alive(*grandchild); }));
  }
}

// --- Visible launch ---------------------------------------------------------------

std::string unique_id(const char* tag) {
  static std::atomic<int> counter{0};
  return std::string("lcs_end_") + tag + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(counter++);
}

std::string socket_path(const std::string& id) { return "/tmp/brellix-visible-" + id + ".sock"; }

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

// Every catchable terminating signal restores the user's terminal and ends
// the child, also while harnex is blocked writing to a terminal that shows
// nothing more (the test stops reading it) and the child ignores SIGHUP and
// SIGTERM. SIGTERM, SIGHUP and SIGINT end harnex with 128 + n; the others
// end it as the signal does, so its parent sees the signal.
TEST(HarnexTermination, VisibleLaunchRestoresTheTerminalAndEndsTheChildOnEverySignal) {
  struct Case {
    const char* name;
    const char* what;
    int sig;
    bool by_signal;
  };
  const std::vector<Case> cases = {
      {"SIGTERM, terminal not read", "flood-forever", SIGTERM, false},
      {"SIGHUP", "sleep", SIGHUP, false},
      {"SIGQUIT", "sleep", SIGQUIT, true},
      {"SIGUSR1, terminal not read", "flood-forever", SIGUSR1, true},
      {"SIGUSR2", "sleep", SIGUSR2, true},
      {"SIGALRM", "sleep", SIGALRM, true},
      {"SIGVTALRM", "sleep", SIGVTALRM, true},
      {"SIGXCPU", "sleep", SIGXCPU, true},
#if defined(SIGPWR)
      {"SIGPWR", "sleep", SIGPWR, true},
#endif
  };
  PidFiles files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = unique_id("sig");
    const std::string file = files.make();
    PtyProgram program(visible(id, stubborn(file, c.what)));
    const auto before = program.initial_attributes();
    ASSERT_TRUE(before);
    const auto child = child_pid(file);
    ASSERT_TRUE(child);
    ASSERT_TRUE(eventually([&] { return in_raw_mode(program); }));
    ::poll(nullptr, 0, 200);  // a flood fills the terminal meanwhile
    ASSERT_EQ(::kill(program.pid(), c.sig), 0);
    EXPECT_EQ(program.wait(15000ms), 128 + c.sig);
    EXPECT_EQ(program.killed_by_signal(), c.by_signal);
    const auto after = program.attributes();
    ASSERT_TRUE(after);
    EXPECT_TRUE(test_support::same_terminal_mode(*before, *after));
    EXPECT_FALSE(alive(*child));
    ::unlink(socket_path(id).c_str());
  }
}

std::uint64_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Standard input a pipe that feeds faster than the child reads: harnex
// queues a bounded amount (the writer is held up instead), sees the child's
// exit at once whatever is queued, and a signal ends it at once too.
TEST(HarnexTermination, VisibleLaunchBoundsKeystrokesAndSeesExitAndSignals) {
  const std::string id = unique_id("keys");
  ProcessLaunch proc;
  proc.env = clean_env;
  proc.env.push_back({"BRELLIX_VISIBLE_CONTROL", "1"});
  proc.env.push_back({"BRELLIX_VISIBLE_SESSION_ID", id});
  {
    SCOPED_TRACE("endless input, child that never reads");
    proc.argv = {"sh", "-c",
                 "yes | \"$0\" -- \"$1\" sleep 600000 >/dev/null & echo $!; wait $!; echo status=$?",
                 HARNEX_PATH, TEST_CHILD_PATH};
    SpawnedProcess sh(proc);
    const auto pid_line = sh.read_line(10000ms);
    ASSERT_TRUE(pid_line);
    const auto pid = static_cast<pid_t>(std::stol(*pid_line));
    ::poll(nullptr, 0, 500);
    const std::uint64_t early = resident_kib(pid);
    if (early == 0) GTEST_SKIP() << "no /proc to read the resident size from";
    ::poll(nullptr, 0, 1500);
    // An unbounded queue grew by hundreds of MiB a second here.
    EXPECT_LT(resident_kib(pid), early + 32u * 1024u) << "the keystroke queue grows without bound";
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(sh.read_line(10000ms), "status=143");
  }
  {
    SCOPED_TRACE("bounded input, child that exits");
    proc.argv = {"sh", "-c",
                 "yes | head -c 100000 | \"$0\" -- \"$1\" sleep 1000 >/dev/null; echo status=$?",
                 HARNEX_PATH, TEST_CHILD_PATH};
    SpawnedProcess sh(proc);
    // Without the bound on waiting, each queued chunk held the loop for
    // seconds; the launch now ends with the child.
    EXPECT_EQ(sh.read_line(15000ms), "status=0");
  }
  ::unlink(socket_path(id).c_str());
}

// The control socket: a client that hangs up before its reply, or connects
// and sends nothing, neither ends nor stalls the session beyond the
// documented bounds (2 s for a request line).
TEST(HarnexTermination, ControlSocketSurvivesClientsThatHangUpOrStaySilent) {
  const std::string id = unique_id("sock");
  const std::string path = socket_path(id);
  PtyProgram program(visible(id, {TEST_CHILD_PATH, "sleep", "600000"}));
  const auto connect_client = [&] { return test_support::connect_unix(path); };
  const auto request = [&](std::string_view line) { return test_support::unix_request(path, line); };
  const auto answered = [&] { return field(request("POLL\n"), "event") == "\"poll\""; };
  ASSERT_TRUE(eventually(answered, 10000ms));

  for (const char* line : {"POLL\n", "WAIT 300\n"}) {
    SCOPED_TRACE(line);
    const int fd = connect_client();
    ASSERT_GE(fd, 0);
    // Hang up at once, with the reset that unread data causes.
    (void)::send(fd, line, std::strlen(line), MSG_NOSIGNAL);
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    EXPECT_TRUE(answered());
  }
  {
    SCOPED_TRACE("silent client");
    const int silent = connect_client();
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(answered());  // served once the silent client's 2 s are up
    ::close(silent);
  }
  EXPECT_FALSE(program.wait(0ms).has_value()) << "a client ended the session";
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_EQ(program.wait(15000ms), 143);
  ::unlink(path.c_str());
}

}  // namespace
