/*
 * Asks getpeereid for the peer's credentials and returns only the user id.
 */
#include <unistd.h>

#include "channels/peer_uid.h"

namespace harnex {

std::optional<uid_t> socket_peer_uid(int fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
}

}  // namespace harnex
