// The pipe a signal handler writes into and a loop polls: both ends
// close-on-exec, non-blocking, and numbered above the standard streams
// (started with a standard stream closed, harnex would otherwise write
// "standard output" into its own signal pipe). Prints nothing.
#pragma once

#include <optional>

#include "pty_posix/unique_fd.h"

namespace harnex {

struct SelfPipe {
  pty_posix::UniqueFd read_end;
  pty_posix::UniqueFd write_end;
};

// Nothing when the pipe cannot be made or prepared (no descriptor is left
// open then).
std::optional<SelfPipe> make_self_pipe();

}  // namespace harnex
