/*
 * Reads the peer's credentials through SO_PEERCRED. A failed call or a size other than the
 * structure's yields nothing; otherwise the user id is returned.
 */
#include <sys/socket.h>

#include "channels/peer_uid.h"

namespace harnex {

std::optional<uid_t> socket_peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

}  // namespace harnex
