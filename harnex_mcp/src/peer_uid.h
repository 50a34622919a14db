// The user id of the process on the other end of a connected Unix-domain
// stream socket, as the kernel recorded it when the connection was made.
// One file per platform family: peer_uid_linux.cpp (SO_PEERCRED) and
// peer_uid_bsd.cpp (getpeereid, macOS and the BSDs).
#pragma once

#include <sys/types.h>

#include <optional>

namespace harnex_mcp {

// Nothing when the kernel does not say (not a connected Unix socket).
std::optional<uid_t> peer_uid(int fd);

}  // namespace harnex_mcp
