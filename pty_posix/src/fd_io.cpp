#include "pty_posix/fd_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace pty_posix {

bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace pty_posix
