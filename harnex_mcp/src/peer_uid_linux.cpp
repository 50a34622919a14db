// Linux: the peer's credentials from SO_PEERCRED.
#include <sys/socket.h>

#include "peer_uid.h"

namespace harnex_mcp {

std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

}  // namespace harnex_mcp
