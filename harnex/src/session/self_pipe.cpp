/*
 * Makes a pipe and prepares both of its ends. An end numbered 0 to 2 is first moved to a higher
 * number. Each end is then made close-on-exec and non-blocking, and a failure at any step yields
 * nothing.
 */
#include "session/self_pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace harnex {

namespace {

bool prepare_end(pty_posix::UniqueFd& end) {
  if (end.get() <= STDERR_FILENO) {
    // F_DUPFD_CLOEXEC takes the lowest free number from 3 up, and reset puts that duplicate in
    // place of the low descriptor.
    const int lifted = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (lifted < 0) return false;
    end.reset(lifted);
  }
  const int fd = end.get();
  const int fd_flags = ::fcntl(fd, F_GETFD);
  const int fl_flags = ::fcntl(fd, F_GETFL);
  return fd_flags != -1 && fl_flags != -1 && ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != -1 &&
         ::fcntl(fd, F_SETFL, fl_flags | O_NONBLOCK) != -1;
}

}  // namespace

std::optional<SelfPipe> make_self_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  SelfPipe pipe{pty_posix::UniqueFd(fds[0]), pty_posix::UniqueFd(fds[1])};
  if (!prepare_end(pipe.read_end) || !prepare_end(pipe.write_end)) return std::nullopt;
  return pipe;
}

}  // namespace harnex
