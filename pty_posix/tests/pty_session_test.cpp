// PosixPtySession against real children in real pseudo-terminals.
#include "pty_posix/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "test_support.h"

namespace pty_posix {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::lowest_free_fd;

// Puts TEST_CHILD_PATH in front of the given arguments to form the child's argv.
std::vector<std::string> child(std::vector<std::string> args) {
  args.insert(args.begin(), TEST_CHILD_PATH);
  return args;
}

// What `test_child print N` writes.
std::string pattern(std::size_t n) {
  // Byte i is 'a' + (i % 4096) % 26, so the alphabet repeats and starts again at 'a' every 4096
  // bytes.
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i % 4096) % 26);
  return s;
}

// Any failure to start aborts the whole test program after recording the error's label, because
// the tests that use this cannot go on without a session.
PosixPtySession start(const std::vector<std::string>& command,
                      const PosixPtySessionOptions& options = {}) {
  auto session = start_posix_pty_session(command, options);
  if (!session) {
    ADD_FAILURE() << "start failed: " << session.error().label;
    std::abort();
  }
  return std::move(session).value();
}

// Drains into `out` until it contains `needle` or the terminal ends.
bool read_until(PosixPtySession& s, std::string& out, std::string_view needle,
                std::chrono::milliseconds timeout = 10000ms) {
  // One deadline covers the whole loop, not each wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto frames = s.drain_output();
    if (!frames) return false;
    for (const auto& f : *frames) out += f.bytes;
    if (out.find(needle) != std::string::npos) return true;
    if (s.output_ended()) return false;
    // Only a failed wait stops the loop; a wait that times out with nothing to read goes round
    // again until the deadline.
    if (!s.wait_readable(10ms)) return false;
  }
  return false;
}

// Drains until the terminal reports its end; every drain must succeed.
std::string read_to_end(PosixPtySession& s) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Stops at the end of output or after 10 s; each drain and wait is checked with EXPECT so a
  // failure is recorded but the loop still ends.
  while (!s.output_ended() && std::chrono::steady_clock::now() < deadline) {
    auto frames = s.drain_output();
    EXPECT_TRUE(frames.has_value());
    if (!frames) break;
    for (const auto& f : *frames) out += f.bytes;
    EXPECT_TRUE(s.wait_readable(10ms).has_value());
  }
  EXPECT_TRUE(s.output_ended());
  return out;
}

std::optional<std::int32_t> wait_exit(PosixPtySession& s) {
  std::optional<std::int32_t> code;
  // poll_exit yields a result holding an optional code; eventually repeats the check until it
  // returns true or 10000 ms pass, so a child that never exits gives nullopt and the comparison in
  // the test fails.
  eventually([&] {
    auto r = s.poll_exit();
    EXPECT_TRUE(r.has_value());
    if (r && *r) code = **r;
    return code.has_value();
  }, 10000ms);
  return code;
}

// Descriptors above 2 that this process got from its own parent without
// close-on-exec: every program passes those on, so a child sees them too.
std::vector<int> inherited_fds() {
  std::vector<int> fds;
  // Scans descriptors 3 to 1023; F_GETFD returns -1 for a descriptor that is not open.
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) fds.push_back(fd);
  }
  return fds;
}

std::vector<int> sorted_numbers(const std::string& text) {
  std::vector<int> numbers;
  std::size_t pos = 0;
  while ((pos = text.find_first_of("0123456789", pos)) != std::string::npos) {
    std::size_t end = pos;
    // stoi reads one run of digits and sets end to how many characters it used, so "3 4\r\n10"
    // yields 3, 4 and 10; the result is sorted to match the ascending list inherited_fds gives.
    numbers.push_back(std::stoi(text.substr(pos), &end));
    pos += end;
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

bool reaped(pid_t pid) {
  int status = 0;
  // True only when waitpid fails with ECHILD, meaning pid is no longer a child of this process.
  return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

// A directory of its own with a script whose interpreter is missing and a
// file nobody may run; removed at the end.
class StartFailureFiles {
 public:
  StartFailureFiles() {
    char pattern[] = "/tmp/harnex-start-XXXXXX";
    // mkdtemp fills in the X's of the buffer in place, so dir_ copies the name of the directory it
    // created.
    dir_ = ::mkdtemp(pattern) != nullptr ? pattern : "";
    // The file exists and has execute bits, but names an interpreter that does not exist, so the
    // start failure must be told apart from a missing program.
    write(bad_interpreter(), "#!/nonexistent/harnex-interpreter\necho hi\n", 0755);
    // Mode 0644 has no execute bit, so running it is refused.
    write(not_permitted(), "echo hi\n", 0644);
  }
  ~StartFailureFiles() {
    ::unlink(bad_interpreter().c_str());
    ::unlink(not_permitted().c_str());
    ::rmdir(dir_.c_str());
  }
  std::string bad_interpreter() const { return dir_ + "/script"; }
  std::string not_permitted() const { return dir_ + "/plain"; }

 private:
  // Fatal assertions in a void helper only return from the helper; the failure still marks the
  // current test.
  static void write(const std::string& path, std::string_view text, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  std::string dir_;
};

TEST(PtySession, ReportsExitCodesSignalsAndStartFailures) {
  using Kind = ChildExit::Kind;
  const StartFailureFiles files;
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::int32_t code;
    ChildExit exit;
  };
  // Every start failure exits 127 and carries a StartFailure kind, while the shell's own "exit
  // 127" carries none, so the kind is what tells a failed start from a program that chose 127.
  const std::vector<Case> cases = {
      {"exit 3", child({"exit", "3"}), 3, {Kind::Exited, 3, std::nullopt}},
      {"killed by SIGKILL", child({"kill-self", "9"}), 137, {Kind::Signaled, 9, std::nullopt}},
      {"a started program's own 127", {"sh", "-c", "exit 127"}, 127,
       {Kind::Exited, 127, std::nullopt}},
      {"missing program", {"/nonexistent/harnex-test-program"}, 127,
       {Kind::Exited, 127, StartFailure::NotFound}},
      {"missing on PATH", {"harnex-test-no-such-program"}, 127,
       {Kind::Exited, 127, StartFailure::NotFound}},
      {"a device", {"/dev/null"}, 127, {Kind::Exited, 127, StartFailure::PermissionDenied}},
      {"no right to run", {files.not_permitted()}, 127,
       {Kind::Exited, 127, StartFailure::PermissionDenied}},
      {"a directory", {"/tmp"}, 127, {Kind::Exited, 127, StartFailure::NotExecutable}},
      {"missing interpreter", {files.bad_interpreter()}, 127,
       {Kind::Exited, 127, StartFailure::BadInterpreter}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PosixPtySession s = start(c.command);
    EXPECT_EQ(wait_exit(s), c.code);
    EXPECT_EQ(s.state(), PosixPtySessionState::Exited);
    auto snap = s.redacted_snapshot();
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->exit_code, c.code);
    EXPECT_EQ(snap->child_exit, c.exit);
    EXPECT_EQ(snap->state, PosixPtySessionState::Exited);
    // Reaped by close (not before: its process group is hung up first).
    EXPECT_FALSE(reaped(s.child_pid()));
    s.close();
    EXPECT_TRUE(reaped(s.child_pid()));
    EXPECT_EQ(s.redacted_snapshot()->exit_code, c.code);
  }
}

TEST(PtySession, ExecvpCandidatesFollowPath) {
  // A name with a slash is used as is; with no PATH at all the search uses /bin and then /usr/bin.
  EXPECT_EQ(execvp_candidates("/bin/sh", "/x"), std::vector<std::string>{"/bin/sh"});
  EXPECT_EQ(execvp_candidates("a/b", nullptr), std::vector<std::string>{"a/b"});
  EXPECT_EQ(execvp_candidates("ls", nullptr), (std::vector<std::string>{"/bin/ls", "/usr/bin/ls"}));
  // An empty PATH element stands for the current directory and yields the bare name, and a
  // trailing slash is kept, giving "/y//ls".
  EXPECT_EQ(execvp_candidates("ls", "/x::/y/"), (std::vector<std::string>{"/x/ls", "ls", "/y//ls"}));
  EXPECT_EQ(execvp_candidates("ls", ""), std::vector<std::string>{"ls"});
}

TEST(PtySession, RejectsBadStartsBeforeForking) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    PosixPtySessionOptions options;
    PosixPtyError error;
  };
  // Builds options from the defaults with one change applied by the given callable.
  auto with = [](auto change) {
    PosixPtySessionOptions o;
    change(o);
    return o;
  };
  using K = PosixPtyErrorKind;
  const std::string nul("a\0b", 3);
  // The empty-command case also sets zero cols yet expects InvalidCommand, so the command is
  // checked before the options.
  const std::vector<Case> cases = {
      {"empty command", {}, with([](auto& o) { o.cols = 0; }),
       {K::InvalidCommand, "posix-pty-session-start"}},
      {"zero cols", child({"exit", "0"}), with([](auto& o) { o.cols = 0; }),
       {K::InvalidOptions, "posix-pty-session-start"}},
      {"zero rows", child({"exit", "0"}), with([](auto& o) { o.rows = 0; }),
       {K::InvalidOptions, "posix-pty-session-start"}},
      {"zero read chunk", child({"exit", "0"}), with([](auto& o) { o.read_chunk_bytes = 0; }),
       {K::InvalidOptions, "posix-pty-session-start"}},
      {"zero input limit", child({"exit", "0"}), with([](auto& o) { o.max_input_bytes = 0; }),
       {K::InvalidOptions, "posix-pty-session-start"}},
      {"NUL in program", {nul}, {}, {K::InvalidCommand, "posix-pty-argv"}},
      {"NUL in argument", child({nul}), {}, {K::InvalidCommand, "posix-pty-argv"}},
      {"NUL in env name", child({"exit", "0"}),
       with([&](auto& o) { o.environment = {{nul, "v"}}; }), {K::InvalidCommand, "posix-pty-argv"}},
      {"NUL in env value", child({"exit", "0"}),
       with([&](auto& o) { o.environment = {{"N", nul}}; }), {K::InvalidCommand, "posix-pty-argv"}},
      {"NUL in removed name", child({"exit", "0"}),
       with([&](auto& o) { o.removed_environment = {nul}; }), {K::InvalidCommand, "posix-pty-argv"}},
  };
  // No descriptor may stay open and no child may exist afterwards: every case is refused before
  // anything is opened or forked.
  const int fd_before = lowest_free_fd();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start_posix_pty_session(c.command, c.options);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), c.error);
  }
  EXPECT_EQ(lowest_free_fd(), fd_before);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no child was forked
}

TEST(PtySession, DecodesWaitStatuses) {
  // In these statuses the exit code is the high byte (0x0300 gives 3), the low seven bits hold a
  // killing signal (9 gives 128 + 9 = 137) and bit 0x80 is the core flag, so 0x0081 is signal 1
  // and gives 129.
  EXPECT_EQ(decode_wait_status(0x0300).value(), 3);    // exit 3
  EXPECT_EQ(decode_wait_status(0x0000).value(), 0);    // exit 0
  EXPECT_EQ(decode_wait_status(0x0009).value(), 137);  // SIGKILL
  EXPECT_EQ(decode_wait_status(0x0081).value(), 129);  // SIGHUP with core flag
  const PosixPtyError unexpected{PosixPtyErrorKind::UnexpectedWaitStatus, "posix-pty-wait"};
  EXPECT_EQ(decode_wait_status(0x137f).error(), unexpected);  // stopped by SIGSTOP
  EXPECT_EQ(decode_wait_status(0xffff).error(), unexpected);  // continued
}

// Checks every drain of an endless writer: bounded, whole frames numbered
// consecutively up to frame_count, and every byte read either returned or
// counted as dropped.
struct FloodAccount {
  std::uint64_t returned_bytes = 0;
  std::uint64_t last_frame_count = 0;
  std::uint64_t last_dropped_frames = 0;

  void check(const std::vector<PosixPtyOutputFrame>& frames,
             const PosixPtySessionSnapshot& snap, std::uint64_t cap, std::uint64_t chunk) {
    // Each frame holds between 1 and chunk bytes, and sequences within one drain go up by exactly
    // one.
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      ASSERT_GE(frames[i].bytes.size(), 1u);
      ASSERT_LE(frames[i].bytes.size(), chunk);
      if (i > 0) { ASSERT_EQ(frames[i].sequence, frames[i - 1].sequence + 1); }
      bytes += frames[i].bytes.size();
    }
    const std::uint64_t dropped_now = snap.dropped_frame_count - last_dropped_frames;
    if (!frames.empty()) {
      // The first returned frame follows the frames seen last time plus those dropped since: with
      // last_frame_count 10 and 3 dropped, it must be frame 14.
      EXPECT_EQ(frames.front().sequence, last_frame_count + dropped_now + 1);
      EXPECT_EQ(frames.back().sequence, snap.frame_count);
    }
    EXPECT_LE(bytes, cap);
    // When frames were dropped the queue was full: one more chunk would have gone over the cap, so
    // the drain returned the newest frames that fit.
    if (dropped_now > 0) { EXPECT_GT(bytes + chunk, cap); }  // the newest frames that fit
    returned_bytes += bytes;
    // Every byte read from the terminal so far is either returned by some drain or counted as
    // dropped.
    EXPECT_EQ(snap.output_byte_count, returned_bytes + snap.dropped_byte_count);
    // After a drain nothing stays buffered.
    EXPECT_EQ(snap.buffered_frame_count, 0u);
    EXPECT_EQ(snap.buffered_byte_count, 0u);
    last_frame_count = snap.frame_count;
    last_dropped_frames = snap.dropped_frame_count;
  }
};

TEST(PtySession, FloodDropsOldestFramesOverCapAndEveryDrainReturns) {
  struct Case {
    const char* name;
    std::uint64_t cap;
    std::uint64_t chunk;
    std::uint64_t max_drain;
    bool expect_drops;  // whether drops must be seen (a full terminal holds tens of KiB)
  };
  const std::vector<Case> cases = {
      {"default budget", 262144, 16384, 0, false},
      {"small cap, budget four caps", 8192, 2048, 4 * 8192, true},
      {"small cap, default budget", 8192, 2048, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PosixPtySessionOptions options;
    options.max_buffered_output_bytes = c.cap;
    options.read_chunk_bytes = c.chunk;
    options.max_drain_bytes = c.max_drain;
    PosixPtySession s = start(child({"flood-forever"}), options);
    // The test takes a max_drain of 0 to mean a budget of max(cap, chunk), so the default case
    // allows 262144 bytes a drain and the third case 8192.
    const std::uint64_t budget = c.max_drain != 0 ? c.max_drain : std::max(c.cap, c.chunk);
    FloodAccount account;
    std::uint64_t drains = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline &&
           (drains < 50 || (c.expect_drops && account.last_dropped_frames == 0))) {
      const auto snap_before = s.redacted_snapshot().value();
      auto frames = s.drain_output();  // returns although the child never pauses
      ASSERT_TRUE(frames.has_value());
      const auto snap = s.redacted_snapshot().value();
      // The bytes read during one drain stay within the budget, which is why a drain returns
      // although the child never stops writing.
      ASSERT_LE(snap.output_byte_count - snap_before.output_byte_count, budget);
      account.check(*frames, snap, c.cap, c.chunk);
      if (HasFailure()) break;
      ++drains;
      // Now and then let the terminal fill up, so that a drain meets more
      // than the cap.
      ASSERT_TRUE(s.wait_readable(10ms).has_value());
      // poll with no descriptors is a plain 50 ms sleep.
      if (drains % 4 == 0) ::poll(nullptr, 0, 50);
    }
    if (c.expect_drops) { EXPECT_GT(account.last_dropped_frames, 0u); }
    // When one drain cannot read more than the cap, the queue never holds more than it can keep,
    // so no frame may be dropped.
    if (budget <= c.cap) { EXPECT_EQ(account.last_dropped_frames, 0u); }
    const pid_t pid = s.child_pid();
    s.close();
    EXPECT_TRUE(reaped(pid));
  }
}

TEST(PtySession, ZeroCapDropsEveryFrameButCountsThem) {
  PosixPtySessionOptions options;
  // A cap of 0 keeps nothing: every frame is dropped, yet all 5000 bytes are still counted as
  // read.
  options.max_buffered_output_bytes = 0;
  PosixPtySession s = start(child({"print", "5000"}), options);
  EXPECT_EQ(read_to_end(s), "");
  const auto snap = s.redacted_snapshot().value();
  EXPECT_EQ(snap.output_byte_count, 5000u);
  EXPECT_EQ(snap.dropped_byte_count, 5000u);
  EXPECT_GT(snap.frame_count, 0u);
  EXPECT_EQ(snap.dropped_frame_count, snap.frame_count);
  EXPECT_EQ(snap.buffered_byte_count, 0u);
}

TEST(PtySession, InputLimitsAndStates) {
  using K = PosixPtyErrorKind;
  const PosixPtyError too_large{K::InputTooLarge, "posix-pty-session-write"};
  const PosixPtyError not_running{K::NotRunning, "posix-pty-session-write"};
  const std::string max_input(8192, 'x');
  const std::string over(8193, 'x');

  // stty raw -echo lets the 8192 bytes reach head unchanged and without being echoed; head -c 8192
  // reads exactly the largest accepted write, then "done" shows it got them all.
  PosixPtySession s = start({"sh", "-c", "stty raw -echo; printf ready; head -c 8192 >/dev/null; echo done"});
  std::string out;
  ASSERT_TRUE(read_until(s, out, "ready"));
  EXPECT_TRUE(s.write_input(max_input).has_value());
  EXPECT_EQ(s.write_input(over).error(), too_large);
  // An empty write succeeds and adds nothing to input_byte_count, which stays at 8192.
  EXPECT_TRUE(s.write_input("").has_value());
  EXPECT_EQ(s.redacted_snapshot()->input_byte_count, 8192u);
  ASSERT_TRUE(read_until(s, out, "done"));  // the child read all 8192 bytes
  EXPECT_EQ(wait_exit(s), 0);
  // After the exit: the size check comes first, then the state.
  EXPECT_EQ(s.write_input(over).error(), too_large);
  EXPECT_EQ(s.write_input("x").error(), not_running);

  // A session closed while its child still sleeps gives NotRunning for a small write, but the size
  // check still comes first.
  PosixPtySession closed = start(child({"sleep", "5000"}));
  closed.close();
  EXPECT_EQ(closed.write_input("x").error(), not_running);
  EXPECT_EQ(closed.write_input(over).error(), too_large);
  // The refused writes counted nothing.
  EXPECT_EQ(closed.redacted_snapshot()->input_byte_count, 0u);
}

TEST(PtySession, WriteToChildThatNeverReadsStopsAfterBound) {
  PosixPtySessionOptions options;
  options.write_timeout = 200ms;
  // The child never reads, so its terminal's input queue fills up; with write_timeout at 200 ms a
  // blocked write gives up with TimedOut instead of hanging the test.
  PosixPtySession s = start(child({"raw-never-read", "60000"}), options);
  std::string out;
  ASSERT_TRUE(read_until(s, out, "ready"));
  const std::string block(8192, 'x');
  std::optional<PosixPtyError> failure;
  std::uint64_t accepted = 0;
  // The 1000-block limit ends the loop even if no write ever times out; the assertion after it
  // then fails.
  for (int i = 0; i < 1000 && !failure; ++i) {
    if (auto w = s.write_input(block); w) {
      accepted += block.size();
    } else {
      failure = w.error();
    }
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, (PosixPtyError{PosixPtyErrorKind::TimedOut, "posix-pty-session-write"}));
  // Equal to the whole blocks accepted, so the write that timed out counted none of its bytes.
  EXPECT_EQ(s.redacted_snapshot()->input_byte_count, accepted);
  const pid_t pid = s.child_pid();
  s.close();
  EXPECT_TRUE(reaped(pid));
}

TEST(PtySession, CloseHangsUpEscalatesAndAlwaysReaps) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    const char* wait_for;  // output that shows the child is ready
    bool observe_exit;
    std::int32_t code;
  };
  const std::vector<Case> cases = {
      {"running child", child({"sleep", "60000"}), nullptr, false, 0},
      {"exited child keeps its code", child({"exit", "3"}), nullptr, true, 3},
      {"child ignoring SIGHUP", child({"ignore-hup", "60000"}), "ready", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PosixPtySession s = start(c.command);
    std::string out;
    if (c.wait_for != nullptr) { ASSERT_TRUE(read_until(s, out, c.wait_for)); }
    if (c.observe_exit) { ASSERT_EQ(wait_exit(s), c.code); }
    const auto started = std::chrono::steady_clock::now();
    s.close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(reaped(s.child_pid()));
    EXPECT_EQ(s.state(), PosixPtySessionState::Closed);
    // After close, poll_exit gives 0 for the children that close ended and 3 for the child whose
    // exit was seen first.
    EXPECT_EQ(s.poll_exit().value(), c.code);
    s.close();  // a second close changes nothing
    EXPECT_EQ(s.state(), PosixPtySessionState::Closed);
    const auto snap = s.redacted_snapshot().value();
    EXPECT_EQ(snap.exit_code, c.code);
    EXPECT_EQ(snap.state, PosixPtySessionState::Closed);
    EXPECT_TRUE(s.drain_output().has_value());  // the master stays open for a last drain
  }
}

// A program that took the hang-up signal just before it blocked reading its
// terminal (or ignores it) still ends by itself: close hangs the terminal up
// too, so its read ends, long before SIGKILL would come.
TEST(PtySession, CloseHangsUpTheTerminalSoABlockedReadEnds) {
  char dir_template[] = "/tmp/pty-hangup-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string marker = std::string(dir_template) + "/read-ended";
  // trap '' HUP makes the shell ignore SIGHUP; with sh -c the argument after the script becomes
  // $0, so ": > \"$0\"" creates the marker only after read has returned.
  PosixPtySession s = start({"/bin/sh", "-c", "trap '' HUP; echo ready; read x; : > \"$0\"", marker});
  std::string out;
  ASSERT_TRUE(read_until(s, out, "ready"));
  s.close();
  EXPECT_TRUE(reaped(s.child_pid()));
  EXPECT_EQ(::access(marker.c_str(), F_OK), 0);  // the shell went on past its read
  ::unlink(marker.c_str());
  ::rmdir(dir_template);
}

// Queued input: accepted at once up to its bound, written as the child
// reads, refused whole beyond the bound, and dropped (counted) when the
// child exits or the session closes with bytes still queued.
TEST(PtySession, QueuedInputIsBoundedAndDroppedWhenNobodyReads) {
  const PosixPtyError full{PosixPtyErrorKind::InputQueueFull, "posix-pty-session-write"};
  PosixPtySessionOptions options;
  // Queued input is bounded at 65536 bytes, so at most eight 8192-byte blocks fit.
  options.max_pending_input_bytes = 65536;
  PosixPtySession s = start({"sh", "-c", "stty raw -echo; printf ready; sleep 1; exit 5"}, options);
  std::string out;
  ASSERT_TRUE(read_until(s, out, "ready"));
  const std::string block(8192, 'x');
  std::uint64_t accepted = 0;
  std::optional<PosixPtyError> refused;
  for (int i = 0; i < 100 && !refused; ++i) {
    if (auto queued = s.queue_input(block); queued) {
      accepted += block.size();
    } else {
      refused = queued.error();
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, full);
  auto snap = s.redacted_snapshot().value();
  EXPECT_EQ(snap.input_byte_count, accepted);
  // Pending bytes lie within one block of the bound, above 65536 - 8192 = 57344; they can be fewer
  // than accepted because some may already be written to the terminal.
  EXPECT_GT(snap.pending_input_byte_count, 65536u - block.size());
  EXPECT_LE(snap.pending_input_byte_count, 65536u);
  const std::uint64_t pending = snap.pending_input_byte_count;
  // The child exits 5 without reading, so whatever is still queued is dropped and counted as
  // dropped_input_byte_count.
  EXPECT_EQ(wait_exit(s), 5);
  snap = s.redacted_snapshot().value();
  EXPECT_EQ(snap.pending_input_byte_count, 0u);
  EXPECT_EQ(snap.dropped_input_byte_count, pending);
  EXPECT_EQ(s.queue_input("x").error(),
            (PosixPtyError{PosixPtyErrorKind::NotRunning, "posix-pty-session-write"}));

  PosixPtySession delivered =
      start({"sh", "-c", "stty raw -echo; printf ready; sleep 0.5; head -c 40000 | wc -c"});
  out.clear();
  ASSERT_TRUE(read_until(delivered, out, "ready"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(delivered.queue_input(std::string(8000, 'y')));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (out.find("40000") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // flush_input writes queued bytes as the terminal takes them, so the loop keeps calling it
    // while the child reads.
    delivered.flush_input();
    ASSERT_TRUE(delivered.wait_readable(10ms).has_value());
    const auto frames = delivered.drain_output();
    ASSERT_TRUE(frames.has_value());
    for (const auto& f : *frames) out += f.bytes;
  }
  EXPECT_NE(out.find("40000"), std::string::npos);
  EXPECT_EQ(delivered.redacted_snapshot()->dropped_input_byte_count, 0u);
}

TEST(PtySession, ResizeReachesChildAndRejectsZero) {
  // A zero in either dimension is refused with InvalidSize.
  const PosixPtyError invalid{PosixPtyErrorKind::InvalidSize, "posix-pty-session-resize"};
  PosixPtySessionOptions options;
  options.cols = 132;
  options.rows = 43;
  PosixPtySession s = start(child({"winch"}), options);
  std::string out;
  ASSERT_TRUE(read_until(s, out, "ready"));
  EXPECT_EQ(s.resize(100, 0).error(), invalid);
  EXPECT_EQ(s.resize(0, 30).error(), invalid);
  ASSERT_TRUE(s.resize(100, 30).has_value());
  // The winch child prints rows then cols after a size change: "30 100".
  ASSERT_TRUE(read_until(s, out, "30 100\r\n"));
  EXPECT_EQ(wait_exit(s), 0);
  s.close();
  EXPECT_TRUE(s.resize(90, 20).has_value());  // still issued on a closed session
}

TEST(PtySession, StartsWithTheRequestedSize) {
  PosixPtySessionOptions options;
  options.cols = 132;
  options.rows = 43;
  // stty size prints rows then cols, so 43 rows and 132 cols read "43 132".
  PosixPtySession s = start({"stty", "size"}, options);
  EXPECT_EQ(read_to_end(s), "43 132\r\n");
  EXPECT_EQ(wait_exit(s), 0);
}

TEST(PtySession, DrainAfterExitEndsOutputNormally) {
  PosixPtySession s = start(child({"print", "100"}));
  // The exit is observed before anything is read: the reads that follow end
  // with EIO (Linux) or end of file, which is the end of output, not a failure.
  ASSERT_EQ(wait_exit(s), 0);
  EXPECT_EQ(read_to_end(s), pattern(100));
  auto again = s.drain_output();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(s.wait_readable(10ms).value(), false);  // a pause, not a spin on the hang-up
}

TEST(PtySession, OutputEndIsNotAFailureWhileRunning) {
  // The child's terminal closes while the child itself still runs a moment.
  PosixPtySession s = start({"sh", "-c", "echo hi; exec >/dev/null 2>&1 </dev/null; sleep 0.3"});
  EXPECT_EQ(read_to_end(s), "hi\r\n");
  EXPECT_EQ(wait_exit(s), 0);
}

TEST(PtySession, ChildStartsWithDefaultSignals) {
  // The test process ignores SIGPIPE (as harnex does) and blocks SIGUSR1.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // pthread_sigmask changes only the calling thread's mask, the thread that starts the children
  // below.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  PosixPtySession s = start(child({"signals"}));
  const std::string out = read_to_end(s);
  PosixPtySession pipeline = start({"sh", "-c", "yes | head -1"});
  const std::string pipeline_out = read_to_end(pipeline);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  // The signals child reports no ignored and no blocked signal, so the child starts with default
  // dispositions and an empty mask despite this process's settings.
  EXPECT_EQ(out, "ignored=0 blocked=0\r\n");
  EXPECT_EQ(pipeline_out, "y\r\n");
  EXPECT_EQ(wait_exit(pipeline), 0);
}

TEST(PtySession, NoDescriptorReachesTheChildOrLeaks) {
  const int fd_before = lowest_free_fd();
  {
    PosixPtySession first = start(child({"sleep", "60000"}));
    // The master must be close-on-exec, so children do not inherit it, and non-blocking.
    const int flags = ::fcntl(first.master_fd(), F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(first.master_fd(), F_GETFL) & O_NONBLOCK, 0);
    // A second child, started while the first master is open, sees only
    // its terminal on 0, 1 and 2.
    PosixPtySession second = start(child({"fds"}));
    // The fds child prints its open descriptors; they must match exactly what this process itself
    // inherited, so the first session's master is not among them.
    EXPECT_EQ(sorted_numbers(read_to_end(second)), inherited_fds());
    EXPECT_EQ(wait_exit(second), 0);
    first.close();
    second.close();
  }
  EXPECT_EQ(lowest_free_fd(), fd_before);
}

TEST(PtySession, EnvironmentIsSetAndRemovedInOrder) {
  ::setenv("HARNEX_TEST_REMOVED", "parent", 1);
  ::setenv("HARNEX_TEST_KEPT", "parent", 1);
  // The later of two values for one name wins, the child value replaces the inherited KEPT, and
  // naming HARNEX_TEST_SET for removal does not cancel the values set here.
  PosixPtySessionOptions options = PosixPtySessionOptions{}.with_env(
      {{"HARNEX_TEST_SET", "one"}, {"HARNEX_TEST_SET", "two"}, {"HARNEX_TEST_KEPT", "child"}},
      {"HARNEX_TEST_REMOVED", "HARNEX_TEST_SET"});
  PosixPtySession s = start(
      child({"env", "HARNEX_TEST_SET", "HARNEX_TEST_REMOVED", "HARNEX_TEST_KEPT"}), options);
  EXPECT_EQ(read_to_end(s),
            "HARNEX_TEST_SET=two\r\nHARNEX_TEST_REMOVED unset\r\nHARNEX_TEST_KEPT=child\r\n");
  ::unsetenv("HARNEX_TEST_REMOVED");
  ::unsetenv("HARNEX_TEST_KEPT");
}

TEST(PtySession, MovedSessionKeepsTheChild) {
  PosixPtySession a = start(child({"sleep", "60000"}));
  const pid_t pid = a.child_pid();
  // The move leaves a with no child: closing it must signal nothing, and kill with signal 0 only
  // checks that pid still exists.
  PosixPtySession b = std::move(a);
  a.close();  // a moved-from session signals nobody
  EXPECT_EQ(::kill(pid, 0), 0);
  b.close();
  EXPECT_TRUE(reaped(pid));
}

}  // namespace
}  // namespace pty_posix

namespace pty_posix {
namespace {

// observe_output is called once per read with the bytes read; reads counts the calls.
struct CollectingObserver final : PosixPtyOutputObserver {
  std::string seen;
  std::size_t reads = 0;
  void observe_output(std::string_view bytes) override {
    seen += bytes;
    ++reads;
  }
};

// The observer sees every byte read, whether the queue keeps or drops it;
// read_output leaves the frames for the next drain; a moved session keeps
// its observer.
TEST(PtySession, ObserverSeesEveryByteReadKeptOrDropped) {
  // Runs with a cap of 0 and with the default cap, since the observer must see every byte either
  // way.
  for (const std::uint64_t cap : {std::uint64_t{0}, default_max_buffered_output_bytes}) {
    SCOPED_TRACE(cap);
    PosixPtySessionOptions options;
    options.max_buffered_output_bytes = cap;
    CollectingObserver observer;
    PosixPtySession first = start(child({"print", "5000"}), options);
    // The observer is set before the move, so the moved-to session must carry it; observer is
    // declared first and so outlives both sessions.
    first.set_output_observer(&observer);
    PosixPtySession s = std::move(first);
    ASSERT_TRUE(eventually([&] {
      // read_output reads without draining; it is repeated until the observer holds all 5000
      // bytes.
      return s.read_output().has_value() && observer.seen.size() >= 5000;
    }, 10s));
    EXPECT_EQ(observer.seen, pattern(5000));
    const auto kept = s.redacted_snapshot().value();
    // One frame is counted for each call the observer saw, that is one per read.
    EXPECT_EQ(kept.frame_count, observer.reads);
    // With a cap of 0 nothing is kept for the drain; with the default cap all 5000 bytes wait in
    // the queue.
    EXPECT_EQ(kept.buffered_byte_count, cap == 0 ? 0u : 5000u);
    std::string drained;
    const auto frames = s.drain_output();
    ASSERT_TRUE(frames.has_value());
    for (const auto& f : *frames) drained += f.bytes;
    EXPECT_EQ(drained, cap == 0 ? "" : pattern(5000));
    EXPECT_EQ(observer.seen.size(), 5000u);  // the drain found nothing new
  }
}

TEST(PtySession, TerminalRepliesAreWrittenButNotCounted) {
  // stty -echo keeps the reply out of the output, and the "\r" at its end ends the line that read
  // waits for.
  PosixPtySession s = start({"sh", "-c", "stty -echo; printf ready; read x; echo \"got:$x\""});
  std::string out;
  ASSERT_TRUE(read_until(s, out, "ready"));
  ASSERT_TRUE(s.write_terminal_reply("rrr\r").has_value());
  ASSERT_TRUE(read_until(s, out, "got:rrr"));
  // A terminal reply is written to the child but not counted in input_byte_count.
  EXPECT_EQ(s.redacted_snapshot()->input_byte_count, 0u);
  EXPECT_EQ(wait_exit(s), 0);
  EXPECT_EQ(s.write_terminal_reply("x").error(),
            (PosixPtyError{PosixPtyErrorKind::NotRunning, "posix-pty-session-write"}));
}

// An answer to the program's query goes after the input accepted before it,
// however long the program takes to read: never into the middle of it, and
// never lost while the terminal's queue is full.
TEST(PtySession, TerminalRepliesWaitBehindQueuedInput) {
  // In raw mode the child sleeps 1 s before reading; head -c 8001 takes the 8000 queued 'a' bytes
  // plus one more, and tail -c 1 prints that last byte, which must be the reply "R".
  PosixPtySession s = start(
      {"sh", "-c", "stty raw -echo; printf ready; sleep 1; printf 'last:'; "
                   "head -c 8001 | tail -c 1; printf ':end'"});
  std::string out;
  ASSERT_TRUE(read_until(s, out, "ready"));
  ASSERT_TRUE(s.queue_input(std::string(8000, 'a')).has_value());
  ASSERT_TRUE(s.write_terminal_reply("R").has_value());
  EXPECT_TRUE(eventually([&] {
    s.flush_input();
    auto frames = s.drain_output();
    if (frames) {
      for (const auto& f : *frames) out += f.bytes;
    }
    return out.find(":end") != std::string::npos;
  }, 10s));
  EXPECT_NE(out.find("last:R:end"), std::string::npos);
  // Only the queued input is counted: 8000, without the one-byte reply.
  EXPECT_EQ(s.redacted_snapshot()->input_byte_count, 8000u);
}

}  // namespace
}  // namespace pty_posix
