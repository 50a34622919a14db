// Starting the planned command as a plain child process (no terminal) for
// the process-fixture runs, and waiting for it.
//
// The child starts with every signal at its default disposition and an empty
// signal mask (harnex itself ignores SIGPIPE, and ignored signals would
// otherwise survive the exec), with standard input and error on the null
// device, standard output on the null device or the given pipe, no other
// descriptor of harnex (everything harnex opens is close-on-exec), and the
// plan's environment applied. Prints nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "session/launch_plan.h"
#include "pty_posix/unique_fd.h"
#include "session/wrapper_error.h"

namespace harnex {

// Owner of a started child's pid. Destroying it does nothing to a live
// child: callers wait for it with wait_plain_child.
class PlainChild {
 public:
  explicit PlainChild(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The inherited environment with the plan applied: cleared first when the
// plan does not inherit, then each removed name dropped, then each pair set
// in order (replacing any earlier value of the name and moving it to the
// end), as NAME=value entries.
std::vector<std::string> planned_environment(const ChildEnvironmentPlan& plan,
                                             const char* const* inherited);

// Starts the plan's command, looked up on PATH (a file that is found but
// cannot be executed fails the spawn; no shell is tried). Standard output
// goes to `stdout_fd` when it is above 2 (a make_plain_pipe end), else to
// the null device. Returns once the child has executed its program or
// failed to. Errors: ChildSpawn for a spawn or exec failure
// and for a command word or environment entry that cannot be passed on (a
// NUL byte, a name that is empty or holds '=').
WrapperResult<PlainChild> spawn_plain_child(const LaunchPlan& plan, int stdout_fd);

// How often a wait with a stop descriptor looks at it (no portable call
// waits for a child's exit and a descriptor at once).
inline constexpr std::chrono::milliseconds plain_child_stop_check_interval{10};

// Waits (without a time limit, on purpose: the run lasts as long as the
// child) and returns the exit status 0 to 255. Once `stop_fd` (>= 0; a
// termination signal's pipe) is readable, the child is ended as every child
// of harnex is (pty_posix::end_child_process) and the wait fails with
// ChildWait. Errors: ChildWait when waiting fails or was stopped,
// ChildExitCodeUnavailable when a signal ended the child.
WrapperResult<std::int32_t> wait_plain_child(const PlainChild& child, int stop_fd = -1);

// A pipe whose two ends are close-on-exec and numbered above 2, so neither
// can be mistaken for a standard stream. Errors: ChildSpawn.
struct PlainPipe {
  pty_posix::UniqueFd read_end;
  pty_posix::UniqueFd write_end;
};
WrapperResult<PlainPipe> make_plain_pipe();

}  // namespace harnex
