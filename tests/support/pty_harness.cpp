/*
 * Starts a program on a new pseudo-terminal and lets the test drive it from the master side, the
 * way a terminal window would. The constructor opens the master and the terminal end, sets the
 * size and records the initial attributes. It then forks a child that makes the terminal its
 * controlling terminal and standard streams before exec. type and resize act on the master, and
 * read_available, wait_for_output and wait append what the program shows to output_. wait also
 * records the exit status once; the destructor checks that status before it kills and reaps.
 */
#include "pty_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Maps a waitpid status to the exit code, or 128 plus the signal number (SIGKILL, 9, gives 137);
// any other status, such as a stop, gives -1.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

PtyProgram::PtyProgram(const PtyProgramLaunch& proc) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) return;
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
  const char* name = ::ptsname(master_);
  if (name == nullptr) return;
  // ptsname returns static storage, so the name is copied before any later call could overwrite
  // it.
  const std::string terminal_name = name;
  // O_NOCTTY keeps this descriptor from becoming the test's controlling terminal; it stays open
  // after the program ends, so attributes() still works then.
  terminal_ = ::open(terminal_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal_ < 0) return;
  winsize size{};
  size.ws_col = proc.cols;
  size.ws_row = proc.rows;
  ::ioctl(terminal_, TIOCSWINSZ, &size);
  // Read before fork, so the value reflects the terminal before the program could change it.
  initial_ = attributes();

  std::vector<char*> argv;
  // The strings are copied so data() yields the mutable char* that execvp takes; argv points into
  // args, which lives until exec.
  std::vector<std::string> args = proc.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  // In the child, setsid starts a session with no controlling terminal, so opening the terminal
  // without O_NOCTTY (or TIOCSCTTY) can make it one. Exit code 126 means the open failed and 127
  // means exec failed.
  if (pid_ == 0) {
    ::setsid();
    const int tty = ::open(terminal_name.c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0) ::_exit(126);
#ifdef TIOCSCTTY
    ::ioctl(tty, TIOCSCTTY, 0);
#endif
    ::dup2(tty, 0);
    ::dup2(tty, 1);
    ::dup2(tty, 2);
    // A descriptor of 0 to 2 is one of the standard streams just set, so it is kept open.
    if (tty > 2) ::close(tty);
    // Changes apply in order, so a later entry for the same name wins.
    for (const auto& [key, value] : proc.env) {
      if (value) {
        ::setenv(key.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(key.c_str());
      }
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
}

PtyProgram::~PtyProgram() {
  // status_ is set only by wait(), so a program not seen to end is killed and reaped here.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (master_ >= 0) ::close(master_);
  if (terminal_ >= 0) ::close(terminal_);
}

bool PtyProgram::type(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    // A partial write continues with the rest; EINTR retries; zero or any other error gives false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool PtyProgram::resize(unsigned short cols, unsigned short rows) {
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  return ::ioctl(master_, TIOCSWINSZ, &size) == 0;
}

void PtyProgram::read_available(std::chrono::milliseconds timeout) {
  pollfd p{master_, POLLIN, 0};
  // Nothing is read on timeout or poll error; a failed or empty read also adds nothing.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return;
  char buffer[65536];
  const ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n > 0) output_.append(buffer, static_cast<std::size_t>(n));
}

bool PtyProgram::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The text is checked before the deadline, so output already held returns true even with a zero
  // timeout.
  while (output_.find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    read_available(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<int> PtyProgram::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    read_available(std::chrono::milliseconds(5));
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = decode(status);
      signalled_ = WIFSIGNALED(status);
      // After reaping, up to 20 more 1 ms reads collect output the program wrote just before it
      // ended.
      for (int i = 0; i < 20; ++i) read_available(std::chrono::milliseconds(1));
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

std::optional<termios> PtyProgram::attributes() const {
  termios t{};
  if (terminal_ < 0 || ::tcgetattr(terminal_, &t) != 0) return std::nullopt;
  return t;
}

// Compares only the flag words and VMIN/VTIME; speeds and other control characters are ignored.
bool same_terminal_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

}  // namespace test_support
