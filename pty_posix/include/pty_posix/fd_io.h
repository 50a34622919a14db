// Writing a whole byte string to a descriptor, the one loop every writer of
// harnex shares (forwarded output, protocol lines, help text). Prints
// nothing and keeps no state.
#pragma once

#include <string_view>

namespace pty_posix {

// Writes every byte of `bytes` to `fd`, resuming after short writes and
// EINTR. A non-blocking descriptor that is full is waited for with poll and
// no time limit: its reader paces the writer, as a terminal does. Returns
// false when a write fails (a reader that went away gives EPIPE, since
// harnex ignores SIGPIPE) or the descriptor reports an error; the bytes
// before the failure stay written.
bool write_fully(int fd, std::string_view bytes);

}  // namespace pty_posix
