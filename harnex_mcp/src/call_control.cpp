/*
 * Backs a cancellation flag with a pipe: cancel() sets the flag and closes the write end, so every
 * poller of the read end sees end of file.
 */
#include "call_control.h"

#include <fcntl.h>
#include <unistd.h>

namespace harnex_mcp {

std::shared_ptr<Cancellation> Cancellation::make() {
  auto made = std::make_shared<Cancellation>();
  int fds[2];
  if (::pipe(fds) != 0) return nullptr;
  made->read_.reset(fds[0]);
  made->write_.reset(fds[1]);
  for (const int fd : {fds[0], fds[1]}) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return nullptr;
  }
  return made;
}

void Cancellation::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_.store(true);
  write_.reset();
}

}  // namespace harnex_mcp
