// macOS and the BSDs: the peer's credentials from getpeereid.
#include <unistd.h>

#include "peer_uid.h"

namespace harnex_mcp {

std::optional<uid_t> peer_uid(int fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
}

}  // namespace harnex_mcp
