#include "pty_posix/fd_io.h"

#include <fcntl.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace pty_posix {

namespace {

// Waits until `fd` takes bytes. False when it reports an error, poll
// fails, or `stop_fd` is readable.
bool wait_writable(int fd, int stop_fd) {
  pollfd p[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
  const nfds_t count = stop_fd >= 0 ? 2 : 1;
  for (;;) {
    const int ready = ::poll(p, count, -1);
    if (ready < 0 && errno == EINTR) {
      if (stop_fd >= 0 && readable_now(stop_fd)) return false;
      continue;
    }
    if (ready < 0) return false;
    if (count == 2 && p[1].revents != 0) return false;
    return (p[0].revents & (POLLERR | POLLNVAL)) == 0;
  }
}

}  // namespace

bool readable_now(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// With a stop descriptor, every write is preceded by a wait for room, so a
// stop that came while nothing was being written is seen before a write
// can block; a stop during a blocking write interrupts it (EINTR or a short
// write; harnex installs its handlers without SA_RESTART) and is seen next.
bool write_fully(int fd, std::string_view bytes, int stop_fd) {
  while (!bytes.empty()) {
    if (stop_fd >= 0 && !wait_writable(fd, stop_fd)) return false;
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (stop_fd < 0 && !wait_writable(fd, -1)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags != -1 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != -1;
}

bool set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags != -1 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

}  // namespace pty_posix
