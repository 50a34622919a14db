#include "launch/plain_child.h"

#include "pty_posix/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "pty_posix/child_signals.h"

extern char** environ;  // NOLINT: the POSIX way to reach the environment

namespace harnex {
namespace {

WrapperError spawn_error() { return WrapperError::plain(WrapperErrorKind::ChildSpawn); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view entry_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && !has_nul(name);
}

void drop_name(std::vector<std::string>& entries, std::string_view name) {
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const std::string& e) { return entry_name(e) == name; }),
                entries.end());
}

// Errors of one exec attempt after which the search goes on with the next
// directory of the search path, as the C library's path search does; any
// other error ends it.
bool search_goes_on(int error_number) {
  switch (error_number) {
    case EACCES:
    case ENOENT:
    case ESTALE:
    case ENOTDIR:
    case ENODEV:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The files the child tries to execute, in order: the word itself when it
// names a path (holds a '/'), else the word in each directory of this
// process's search path (PATH, or the system's default when unset; an
// empty entry is the current directory). A program found by none of them
// fails the spawn. No shell is run for a file that is not executable
// format: the spawn fails instead, as the platform's spawn routine does.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const char* path_variable = std::getenv("PATH");
  const std::string_view search_path =
      path_variable != nullptr ? std::string_view(path_variable) : std::string_view("/bin:/usr/bin");
  std::vector<std::string> candidates;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t colon = search_path.find(':', begin);
    const std::string_view dir = search_path.substr(
        begin, colon == std::string_view::npos ? std::string_view::npos : colon - begin);
    candidates.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    begin = colon + 1;
  }
  return candidates;
}

// Everything the child uses, built before the fork so that the child
// allocates nothing.
struct ChildStart {
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<std::string> candidate_storage;
  std::vector<const char*> candidates;
  int stdout_fd = -1;  // above 2, or -1 for the null device
  int report_fd = -1;  // close-on-exec; one byte written there means failure
};

// Opens the null device as descriptor `target`.
bool open_null_as(int target, int flags) {
  const int fd = ::open("/dev/null", flags);
  if (fd < 0) return false;
  if (fd == target) return true;
  const bool placed = ::dup2(fd, target) == target;
  ::close(fd);
  return placed;
}

// Runs in the forked child: async-signal-safe calls only, never returns.
// Standard output is placed first: its pipe end is above 2, so opening 0
// and 2 afterwards cannot replace it. On any failure one byte goes to the
// report pipe, which the parent reads as "the spawn failed".
[[noreturn]] void exec_child(const ChildStart& start) {
  pty_posix::reset_signals_for_exec();
  const bool streams_placed =
      (start.stdout_fd > 2 ? ::dup2(start.stdout_fd, 1) == 1 : open_null_as(1, O_WRONLY)) &&
      open_null_as(0, O_RDONLY) && open_null_as(2, O_WRONLY);
  if (streams_placed) {
    for (const char* candidate : start.candidates) {
      ::execve(candidate, start.argv.data(), start.envp.data());
      if (!search_goes_on(errno)) break;
    }
  }
  const char failed = 1;
  (void)::write(start.report_fd, &failed, 1);
  ::_exit(127);
}

// Duplicates `fd` to a close-on-exec descriptor above 2 when it is one of
// the standard numbers (possible when harnex was started with a standard
// stream closed).
bool lift_above_standard(pty_posix::UniqueFd& fd) {
  if (fd.get() > 2) return true;
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  fd.reset(lifted);
  return true;
}

}  // namespace

std::vector<std::string> planned_environment(const ChildEnvironmentPlan& plan,
                                             const char* const* inherited) {
  std::vector<std::string> entries;
  if (plan.inherit_parent && inherited != nullptr) {
    for (const char* const* e = inherited; *e != nullptr; ++e) entries.emplace_back(*e);
  }
  for (const auto& name : plan.remove) drop_name(entries, name);
  for (const auto& [name, value] : plan.set) {
    drop_name(entries, name);
    entries.push_back(name + "=" + value);
  }
  return entries;
}

WrapperResult<PlainChild> spawn_plain_child(const LaunchPlan& plan, int stdout_fd) {
  const auto& command = plan.config.command;
  if (command.empty()) return pty_core::fail(WrapperError::plain(WrapperErrorKind::MissingCommand));
  for (const auto& word : command) {
    if (has_nul(word)) return pty_core::fail(spawn_error());
  }
  for (const auto& name : plan.environment.remove) {
    if (!valid_name(name)) return pty_core::fail(spawn_error());
  }
  for (const auto& [name, value] : plan.environment.set) {
    if (!valid_name(name) || has_nul(value)) return pty_core::fail(spawn_error());
  }

  // Everything the child gets is built before the spawn.
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env_entries = planned_environment(plan.environment, environ);
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (const auto& entry : env_entries) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  ChildStart start;
  start.argv = std::move(argv);
  start.envp = std::move(envp);
  start.candidate_storage = exec_candidates(command.front());
  for (const auto& candidate : start.candidate_storage) start.candidates.push_back(candidate.c_str());
  start.stdout_fd = stdout_fd > 2 ? stdout_fd : -1;
  ASSIGN_OR_RETURN(PlainPipe report, make_plain_pipe());
  start.report_fd = report.write_end.get();

  // Every signal stays blocked across the fork, so no handler of this
  // process runs in the child before it has reset the dispositions.
  sigset_t all_signals;
  sigset_t previous_mask;
  sigfillset(&all_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous_mask);
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(start);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  if (pid < 0) return pty_core::fail(spawn_error());

  // The report pipe ends when the child executes its program (close-on-
  // exec) or exits; a byte before that means the spawn failed, and the
  // child, which then ends at once, is reaped here.
  report.write_end.reset();
  char failed = 0;
  ssize_t n = 0;
  do {
    n = ::read(report.read_end.get(), &failed, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 0) {
    if (n < 0) ::kill(pid, SIGKILL);  // unreadable report: no child is left behind
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pty_core::fail(spawn_error());
  }
  return PlainChild(pid);
}

WrapperResult<std::int32_t> wait_plain_child(const PlainChild& child, int stop_fd) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(child.pid(), &status, stop_fd >= 0 ? WNOHANG : 0);
    if (r == child.pid()) break;
    if (r < 0 && errno != EINTR) return pty_core::fail(WrapperError::plain(WrapperErrorKind::ChildWait));
    if (r == 0) {
      // Told to end: the child goes the way every child of harnex goes.
      pollfd p{stop_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(plain_child_stop_check_interval.count())) > 0) {
        pty_posix::end_child_process(child.pid(), true);
        return pty_core::fail(WrapperError::plain(WrapperErrorKind::ChildWait));
      }
    }
  }
  if (!WIFEXITED(status)) {
    return pty_core::fail(WrapperError::plain(WrapperErrorKind::ChildExitCodeUnavailable));
  }
  return static_cast<std::int32_t>(WEXITSTATUS(status));
}

WrapperResult<PlainPipe> make_plain_pipe() {
  int fds[2] = {-1, -1};
  if (::pipe(fds) != 0) return pty_core::fail(spawn_error());
  PlainPipe p{pty_posix::UniqueFd(fds[0]), pty_posix::UniqueFd(fds[1])};
  // harnex is single-threaded whenever it spawns a plain child, so no other
  // thread can spawn between pipe() and the close-on-exec flag.
  for (auto* fd : {&p.read_end, &p.write_end}) {
    if (!lift_above_standard(*fd) || ::fcntl(fd->get(), F_SETFD, FD_CLOEXEC) != 0) {
      return pty_core::fail(spawn_error());
    }
  }
  return p;
}

}  // namespace harnex
