/*
 * Spawns a command as a plain child with no terminal, then reaps it. spawn_plain_child first
 * checks the argv words and the environment edits. It then builds argv and envp, with
 * planned_environment merging the inherited variables with the plan's removals and settings. In
 * the child, every resettable signal goes back to its default and nothing is blocked; stdin and
 * stderr go to /dev/null and stdout to a given descriptor. make_plain_pipe supplies a pipe whose
 * ends sit above 2 and close on exec, so its write end can serve as that descriptor.
 * wait_plain_child turns a normal exit into its code.
 */
#include "plain_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

extern char** environ;  // NOLINT: the POSIX way to reach the environment

namespace harnex {
namespace {

WrapperError spawn_error() { return WrapperError::plain(WrapperErrorKind::ChildSpawn); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// An entry without '=' is its own name: find gives npos and substr keeps the whole string, so
// "PATH" and "PATH=/bin" both name PATH.
std::string_view entry_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// Refuses '=' so that entry_name would split the built entry back into the same name, and refuses
// NUL because c_str would cut the name there.
bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && !has_nul(name);
}

// Removes every entry with that name, duplicates included, and keeps the others in order.
void drop_name(std::vector<std::string>& entries, std::string_view name) {
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const std::string& e) { return entry_name(e) == name; }),
                entries.end());
}

// Owners for the spawn attribute and file-action objects.
struct SpawnAttr {
  posix_spawnattr_t attr;
  // Records whether init succeeded, so the destructor destroys only an initialized object; callers
  // check ok before using attr.
  bool ok = posix_spawnattr_init(&attr) == 0;
  ~SpawnAttr() {
    if (ok) posix_spawnattr_destroy(&attr);
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  bool ok = posix_spawn_file_actions_init(&actions) == 0;
  ~SpawnActions() {
    if (ok) posix_spawn_file_actions_destroy(&actions);
  }
};

// Duplicates `fd` to a close-on-exec descriptor above 2 when it is one of
// the standard numbers (possible when harnex was started with a standard
// stream closed).
bool lift_above_standard(pty_posix::UniqueFd& fd) {
  // Descriptors 3 and above are kept as they are.
  if (fd.get() > 2) return true;
  // F_DUPFD_CLOEXEC takes the lowest free number that is at least 3, and the copy is already
  // close-on-exec; reset then makes fd hold the copy.
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  fd.reset(lifted);
  return true;
}

}  // namespace

// Inherited entries come first, and only when inherit_parent is set and a list is given. Removals
// follow, then each setting replaces any same-named entry and is appended. Example: inherited A=1,
// B=2 with remove {B} and set {A: 3} gives just A=3.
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
  // A NUL inside a word would silently cut it at c_str, so it is refused before anything is
  // spawned.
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
  // posix_spawnp takes char* arrays, hence the const_cast; the pointers point into command and
  // env_entries, which outlive the spawn call.
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env_entries = planned_environment(plan.environment, environ);
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (const auto& entry : env_entries) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  SpawnAttr attr;
  SpawnActions actions;
  if (!attr.ok || !actions.ok) return pty_core::fail(spawn_error());

  // Every signal except SIGKILL and SIGSTOP, which cannot be reset, goes back to its default
  // action in the child, and the child starts with an empty mask. Signals that harnex ignores,
  // such as SIGPIPE in main, are therefore not passed on.
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (posix_spawnattr_setsigdefault(&attr.attr, &defaults) != 0 ||
      posix_spawnattr_setsigmask(&attr.attr, &empty_mask) != 0 ||
      posix_spawnattr_setflags(&attr.attr, flags) != 0) {
    return pty_core::fail(spawn_error());
  }

  // Standard output first: the pipe end is above 2 (make_plain_pipe), so
  // opening 0 and 2 afterwards cannot replace it.
  int out_action = 0;
  // dup2 leaves the copy on 1 without close-on-exec, so it survives exec while the close-on-exec
  // original closes. A stdout_fd of 0 to 2 is not used at all; the child's output then goes to
  // /dev/null.
  if (stdout_fd > 2) {
    out_action = posix_spawn_file_actions_adddup2(&actions.actions, stdout_fd, 1);
  } else {
    out_action = posix_spawn_file_actions_addopen(&actions.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (out_action != 0 ||
      posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(&actions.actions, 2, "/dev/null", O_WRONLY, 0) != 0) {
    return pty_core::fail(spawn_error());
  }

  pid_t pid = -1;
  // argv[0] is looked up on PATH when it has no slash. Any nonzero return is reported as
  // ChildSpawn.
  if (posix_spawnp(&pid, argv[0], &actions.actions, &attr.attr, argv.data(), envp.data()) != 0) {
    return pty_core::fail(spawn_error());
  }
  return PlainChild(pid);
}

WrapperResult<std::int32_t> wait_plain_child(const PlainChild& child) {
  int status = 0;
  for (;;) {
    // Retried only after EINTR; any other waitpid failure is ChildWait.
    if (::waitpid(child.pid(), &status, 0) == child.pid()) break;
    if (errno != EINTR) return pty_core::fail(WrapperError::plain(WrapperErrorKind::ChildWait));
  }
  // A child ended by a signal has no exit code, so this reports ChildExitCodeUnavailable instead
  // of a number.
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
    // Each end is first lifted above 2, then marked close-on-exec; a lifted copy already carries
    // the flag.
    if (!lift_above_standard(*fd) || ::fcntl(fd->get(), F_SETFD, FD_CLOEXEC) != 0) {
      return pty_core::fail(spawn_error());
    }
  }
  return p;
}

}  // namespace harnex
