// The user id of the process on the other end of a connected Unix-domain
// stream socket, as the kernel recorded it at connect time. One file per
// platform family: peer_uid_linux.cpp (SO_PEERCRED), peer_uid_bsd.cpp
// (getpeereid).
#pragma once

#include <sys/types.h>

#include <optional>

namespace harnex {

// Nothing when the kernel does not say.
std::optional<uid_t> socket_peer_uid(int fd);

}  // namespace harnex
