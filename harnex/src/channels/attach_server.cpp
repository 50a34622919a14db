/*
 * Holds one attach client's socket without ever blocking the session. send queues output and
 * writes as much as the socket takes, keeping the rest for flush. receive reads at most eight
 * chunks into an AttachMessageReader. Once failed, the client accepts no more output.
 */
#include "channels/attach_server.h"

#include <sys/socket.h>

#include <cerrno>

namespace harnex {

bool AttachedClient::send(std::string_view bytes) {
  if (failed_) return false;
  // Overrunning the backlog fails the client and discards everything queued.
  if (outgoing_.size() + bytes.size() > max_attach_backlog_bytes) {
    failed_ = true;
    outgoing_.clear();
    return false;
  }
  outgoing_ += bytes;
  return flush();
}

bool AttachedClient::flush() {
  if (failed_) return false;
  std::size_t written = 0;
  while (written < outgoing_.size()) {
    // With MSG_NOSIGNAL, a closed peer returns an error instead of raising SIGPIPE.
    const ssize_t n = ::send(connection_.get(), outgoing_.data() + written,
                             outgoing_.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full socket keeps the rest queued for a later flush.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    failed_ = true;
    outgoing_.clear();
    return false;
  }
  outgoing_.erase(0, written);
  return true;
}

bool AttachedClient::receive(std::vector<AttachMessage>& out) {
  // At most 64 KiB a call, so that a client that keeps sending cannot hold
  // the session loop; the rest waits for the next pass.
  char buffer[8192];
  for (int reads = 0; reads < 8; ++reads) {
    const ssize_t n = ::recv(connection_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      if (!reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)), out)) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A hang-up (n == 0) or an error returns false; an empty socket returns true.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace harnex
