// One-shot capture, local forwarding and the raw-mode guard, on real
// children in real pseudo-terminals.
#include "pty_posix/pty_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace pty_posix {
namespace {

using namespace std::chrono_literals;
using test_support::lowest_free_fd;

// Puts TEST_CHILD_PATH in front of the given arguments, so child({"exit", "3"}) becomes the argv
// {TEST_CHILD_PATH, "exit", "3"}; args is taken by value, so the caller's vector is left as it
// was.
std::vector<std::string> child(std::vector<std::string> args) {
  args.insert(args.begin(), TEST_CHILD_PATH);
  return args;
}

// What `test_child print N` writes.
std::string pattern(std::size_t n) {
  // Byte i is 'a' + (i % 4096) % 26, so the letters run a to z over and over and start again at
  // 'a' every 4096 bytes: i = 26 gives 'a', i = 4095 gives 'a' + 13 = 'n', and i = 4096 gives 'a'
  // again.
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i % 4096) % 26);
  return s;
}

// Ignores SIGPIPE for the life of the scope, as harnex does.
class IgnoreSigpipe {
 public:
  // Sets SIG_IGN for SIGPIPE and saves the old disposition in previous_, so a write to a pipe with
  // no reader fails with EPIPE instead of ending the test process.
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous_);
  }
  // Puts back the disposition saved by the constructor, so the ignore does not carry into later
  // tests.
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

// Reads a pipe on a thread until end of file, checking the bytes against
// test_child's flood pattern without keeping them.
class PipeReader {
 public:
  // The thread starts in the constructor body, after fd_ and keep_ are set; count, mismatches and
  // kept are written by that thread, so read them only after join().
  explicit PipeReader(int fd, bool keep) : fd_(fd), keep_(keep) {
    thread_ = std::thread([this] { run(); });
  }
  // Joins when the caller has not, so the thread never outlives the object and std::thread is
  // never destroyed while still joinable, which would call std::terminate.
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
  }
  // Blocks until the reader sees end of file, so every copy of the pipe's write end must be closed
  // first or this never returns.
  void join() { thread_.join(); }
  std::uint64_t count = 0;
  std::uint64_t mismatches = 0;
  std::string kept;

 private:
  void run() {
    std::vector<char> buf(65536);
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      // An interrupted read is retried; end of file (0) or any other error ends the loop.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        // pos is the offset from the start of the stream, not from the start of this buffer, so
        // the check carries on across reads; the byte expected at pos is 'a' + (pos % 65536) % 26.
        const auto pos = count + static_cast<std::uint64_t>(i);
        if (buf[static_cast<std::size_t>(i)] != static_cast<char>('a' + (pos % 65536) % 26)) {
          ++mismatches;
        }
      }
      // Bytes are stored only when keep is set, so a 64 MiB flood can be checked without holding
      // it in memory.
      if (keep_) kept.append(buf.data(), static_cast<std::size_t>(n));
      count += static_cast<std::uint64_t>(n);
    }
  }
  int fd_;
  bool keep_;
  std::thread thread_;
};

// Both ends are made close-on-exec so a child started meanwhile does not inherit them; a child
// holding the write end would keep the reader from ever seeing end of file. A pipe that cannot be
// made aborts, since no test can go on without it.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

// Runs command with default session options and forwards its terminal output to fd; the value
// returned is the child's exit code.
PtyResult<std::int32_t> forward(const std::vector<std::string>& command, int fd) {
  return run_posix_pty_local_forward(command, PosixPtySessionOptions{}, fd);
}

TEST(PtyRun, CapturesTheFirstBytesUpToTheCap) {
  struct Case {
    std::size_t printed;
    std::size_t captured;
    bool truncated;
  };
  // Cases around the 16384-byte cap: exactly 16384 bytes is kept whole and not marked truncated,
  // while one byte more sets truncated; comparing with pattern(captured) shows the first bytes are
  // kept, not the last.
  const std::vector<Case> cases = {{0, 0, false},
                                   {16384, 16384, false},
                                   {16385, 16384, true},
                                   {20000, 16384, true},
                                   {1000000, 16384, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    auto r = run_posix_pty_command(child({"print", std::to_string(c.printed)}), {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->output, pattern(c.captured));
    EXPECT_EQ(r->truncated, c.truncated);
    EXPECT_EQ(r->exit_code, 0);
  }
}

TEST(PtyRun, ReportsExitCodesAndPassesInputAndEnvironment) {
  auto exited = run_posix_pty_command(child({"exit", "3"}), {});
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(exited->exit_code, 3);
  auto killed = run_posix_pty_command(child({"kill-self", "9"}), {});
  ASSERT_TRUE(killed.has_value());
  // A death by signal reads as 128 plus the signal number: SIGKILL is 9, so 137.
  EXPECT_EQ(killed->exit_code, 137);
  auto missing = run_posix_pty_command({"harnex-test-no-such-program"}, {});
  ASSERT_TRUE(missing.has_value());
  // A program that cannot be found is not an error from the call; it comes back as a run that
  // exited with 127.
  EXPECT_EQ(missing->exit_code, 127);

  PosixPtyRunOptions options;
  options.input = "hi\n";
  auto answered = run_posix_pty_command({"sh", "-c", "read x; echo \"got:$x\""}, options);
  ASSERT_TRUE(answered.has_value());
  // The trailing "\n" of the input comes back as "\r\n", like every line the shell prints, since
  // the terminal turns newlines into CR LF on output.
  EXPECT_EQ(answered->output, "hi\r\ngot:hi\r\n");  // the terminal echoes the input

  ::setenv("HARNEX_TEST_REMOVED", "parent", 1);
  // HARNEX_TEST_REMOVED is set in this process just before, so the child would inherit it unless
  // the removal list takes it out; it is unset right after so later tests do not see it.
  auto env = run_posix_pty_command(
      child({"env", "HARNEX_TEST_SET", "HARNEX_TEST_REMOVED"}),
      PosixPtyRunOptions{}.with_env({{"HARNEX_TEST_SET", "1"}}, {"HARNEX_TEST_REMOVED"}));
  ::unsetenv("HARNEX_TEST_REMOVED");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->output, "HARNEX_TEST_SET=1\r\nHARNEX_TEST_REMOVED unset\r\n");
}

TEST(PtyRun, StartErrorsPassThrough) {
  // The label names the step that failed: an empty command is refused when the session starts.
  auto empty = run_posix_pty_command({}, {});
  EXPECT_EQ(empty.error(),
            (PosixPtyError{PosixPtyErrorKind::InvalidCommand, "posix-pty-session-start"}));
  PosixPtyRunOptions zero;
  zero.rows = 0;
  EXPECT_EQ(run_posix_pty_command(child({"exit", "0"}), zero).error(),
            (PosixPtyError{PosixPtyErrorKind::InvalidOptions, "posix-pty-session-start"}));
  PosixPtyRunOptions too_large;
  too_large.input = std::string(8193, 'x');
  EXPECT_EQ(run_posix_pty_command(child({"sleep", "60000"}), too_large).error(),
            (PosixPtyError{PosixPtyErrorKind::InputTooLarge, "posix-pty-session-write"}));
  // An argument holding a NUL byte cannot be passed to exec as a C string, so it is refused while
  // argv is built.
  EXPECT_EQ(forward({std::string("a\0b", 3)}, STDOUT_FILENO).error(),
            (PosixPtyError{PosixPtyErrorKind::InvalidCommand, "posix-pty-argv"}));
  int status = 0;
  // With WNOHANG, waitpid(-1) returns 0 while any child still runs and -1 only when there is none
  // left, so -1 shows every child started above was reaped.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // nothing left behind
}

TEST(PtyRun, TimeoutClosesTheChild) {
  // Counting the lowest free descriptor before and after shows the timed-out run closed every
  // descriptor it opened.
  const int fd_before = lowest_free_fd();
  PosixPtyRunOptions options;
  options.timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto r = run_posix_pty_command(child({"sleep", "5000"}), options);
  // The bound shows the run gave up at its 300 ms timeout instead of waiting for the child's
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4500ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (PosixPtyError{PosixPtyErrorKind::TimedOut, "posix-pty-run"}));
  EXPECT_EQ(lowest_free_fd(), fd_before);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // the child was reaped

  // A child that ends well inside its timeout is an exit, not a timeout.
  options.timeout = 10s;
  auto quick = run_posix_pty_command(child({"exit", "3"}), options);
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->exit_code, 3);
}

TEST(PtyRun, OutputPrintedJustBeforeExitIsNeverLost) {
  const std::string line = pattern(64);
  // Repeated 200 times because output lost just before exit would show up in only some runs.
  for (int i = 0; i < 200; ++i) {
    auto r = run_posix_pty_command(child({"print", "64"}), {});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->output, line) << "run " << i;
  }
  for (int i = 0; i < 200; ++i) {
    Pipe out;
    PipeReader reader(out.read_end.get(), true);
    auto code = forward(child({"print", "64"}), out.write_end.get());
    // Closing this copy of the write end lets the reader see end of file once forward has
    // returned; without it join() would block forever.
    out.write_end.reset();
    reader.join();
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(*code, 0);
    ASSERT_EQ(reader.kept, line) << "run " << i;
  }
}

TEST(PtyRun, ChildPipelinesBehaveAsInATerminal) {
  // The shell pipeline only ends if yes is killed by SIGPIPE once head exits, so "y\r\n" and exit
  // 0 show the child did not inherit the ignore set here.
  IgnoreSigpipe ignore;
  auto r = run_posix_pty_command({"sh", "-c", "yes | head -1"}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "y\r\n");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(PtyForward, DeliversEveryByteOfAFlood) {
  // 64 << 20 is 67108864 bytes, that is 64 MiB.
  constexpr std::uint64_t flood_bytes = 64ull << 20;
  const int fd_before = lowest_free_fd();
  Pipe out;
  PipeReader reader(out.read_end.get(), false);
  const auto started = std::chrono::steady_clock::now();
  auto code = forward(child({"flood", std::to_string(flood_bytes)}), out.write_end.get());
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  out.write_end.reset();
  reader.join();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(reader.count, flood_bytes);
  EXPECT_EQ(reader.mismatches, 0u);
  // The throughput is only printed; nothing asserts on speed.
  std::cout << "forwarded " << (flood_bytes >> 20) << " MiB in " << elapsed.count() << " s ("
            << static_cast<double>(flood_bytes >> 20) / elapsed.count() << " MiB/s)\n";
  // The read end is closed as well before comparing with fd_before, since both pipe ends were
  // opened after that count.
  out.read_end.reset();
  EXPECT_EQ(lowest_free_fd(), fd_before);
}

TEST(PtyForward, ReturnsExitCodes) {
  Pipe out;
  PipeReader reader(out.read_end.get(), true);
  // The same pipe and reader serve three forwards in a row, so output from each child lands in one
  // stream.
  EXPECT_EQ(forward(child({"exit", "3"}), out.write_end.get()).value(), 3);
  EXPECT_EQ(forward(child({"kill-self", "9"}), out.write_end.get()).value(), 137);
  EXPECT_EQ(forward({"harnex-test-no-such-program"}, out.write_end.get()).value(), 127);
  // The write end is closed here because reader, declared after out, is destroyed before it; its
  // destructor's join needs end of file already.
  out.write_end.reset();
}

TEST(PtyForward, ClosedOutputFailsAndEndsTheChild) {
  IgnoreSigpipe ignore;
  const int fd_before = lowest_free_fd();
  {
    Pipe out;
    // The read end is closed before forwarding, so the first write to the pipe fails with EPIPE
    // (SIGPIPE being ignored above) and forward must report Io and still end and reap the child.
    out.read_end.reset();
    auto code = forward(child({"flood-forever"}), out.write_end.get());
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error(), (PosixPtyError{PosixPtyErrorKind::Io, "posix-pty-forward"}));
  }
  EXPECT_EQ(lowest_free_fd(), fd_before);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // the child was reaped
}

// Runs `body` in a forked child whose descriptor 0 is `stdin_fd`, so this
// process's own standard input is never touched; returns what the body
// reported.
std::string in_child_with_stdin(int stdin_fd, std::string (*body)()) {
  Pipe report;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // dup2 returns the new descriptor, 0, on success; anything else exits with status 2, which the
    // parent's status check reports.
    if (::dup2(stdin_fd, 0) != 0) ::_exit(2);
    const std::string result = body();
    // _exit skips atexit handlers and the test framework's teardown in the forked copy; a short
    // write exits with 3.
    const ssize_t n = ::write(report.write_end.get(), result.data(), result.size());
    ::_exit(n == static_cast<ssize_t>(result.size()) ? 0 : 3);
  }
  report.write_end.reset();
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(report.read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Status 0 only if the dup2 and the whole write of the result succeeded.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

bool same_attributes(const termios& a, const termios& b) {
  // Compares the four flag words and the control characters, leaving out the line speeds and any
  // other fields of termios.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Runs inside the forked child on descriptor 0; returns "ok", or the names of the failed checks
// each ended with ';'.
std::string raw_mode_body() {
  termios before{};
  if (::tcgetattr(0, &before) != 0) return "tcgetattr failed";
  std::string report;
  {
    // The result has two layers: an outer failure is an error, and an empty inner value means
    // standard input is not a terminal.
    auto guard = enable_posix_raw_terminal_mode_for_stdin();
    if (!guard) return "enable failed";
    if (!guard->has_value()) return "absent";
    if (!same_attributes((*guard)->saved(), before)) report += "saved differs;";
    termios raw{};
    ::tcgetattr(0, &raw);
    if ((raw.c_iflag & (BRKINT | INPCK | ISTRIP | ICRNL | IXON)) != 0) report += "iflag;";
    if ((raw.c_oflag & OPOST) != 0) report += "oflag;";
    if ((raw.c_cflag & CS8) != CS8) report += "cflag;";
    if ((raw.c_cflag & ~static_cast<tcflag_t>(CSIZE)) !=
        (before.c_cflag & ~static_cast<tcflag_t>(CSIZE))) {
      report += "cflag changed;";
    }
    if ((raw.c_lflag & (ECHO | ICANON | IEXTEN | ISIG)) != 0) report += "lflag;";
    // VMIN 1 with VTIME 0 makes a read wait until at least one byte has arrived, with no timer.
    if (raw.c_cc[VMIN] != 1 || raw.c_cc[VTIME] != 0) report += "cc;";
    // A moved guard restores once, through its new owner.
    PosixRawTerminalModeGuard moved = std::move(**guard);
    (void)moved;
  }
  // Read after the closing brace has destroyed both the moved-to and the moved-from guard, so the
  // comparison shows the terminal was put back.
  termios after{};
  ::tcgetattr(0, &after);
  if (!same_attributes(after, before)) report += "not restored;";
  return report.empty() ? "ok" : report;
}

// Reports "absent" when the guard comes back empty, and "error" when enabling itself failed.
std::string not_a_terminal_body() {
  auto guard = enable_posix_raw_terminal_mode_for_stdin();
  if (!guard) return "error";
  return guard->has_value() ? "guard" : "absent";
}

TEST(PtyRawMode, GuardRestoresTheTerminal) {
  int master = -1;
  int slave = -1;
  // openpty gives a fresh terminal pair whose slave side becomes the child's standard input, so
  // this process's own terminal is never changed.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  UniqueFd master_fd(master);
  UniqueFd slave_fd(slave);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  EXPECT_EQ(in_child_with_stdin(slave, raw_mode_body), "ok");
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  // Checked again in the parent: the child changed the shared terminal through its copy of the
  // slave, so a missing restore would show here too.
  EXPECT_TRUE(same_attributes(before, after));
}

TEST(PtyRawMode, AbsentWhenStdinIsNotATerminal) {
  // /dev/null is not a terminal, so the guard must come back empty rather than as an error.
  UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null_fd.valid());
  EXPECT_EQ(in_child_with_stdin(null_fd.get(), not_a_terminal_body), "absent");
}

}  // namespace
}  // namespace pty_posix
