// Writing a whole byte string to a descriptor, the one loop every writer of
// harnex shares (forwarded output, protocol lines, help text). Prints
// nothing and keeps no state.
#pragma once

#include <string_view>

namespace pty_posix {

// Writes every byte of `bytes` to `fd`, resuming after short writes and
// EINTR. A descriptor that is full is waited for with poll and no time
// limit: its reader paces the writer, as a terminal does. With a `stop_fd`
// (>= 0), that wait also watches it: once it is readable (a termination
// signal's self-pipe, say) the call gives up, so no reader that stops
// reading can hold the writer for ever. Returns false when a write fails (a
// reader that went away gives EPIPE, since harnex ignores SIGPIPE), the
// descriptor reports an error, or `stop_fd` became readable; the bytes
// before that stay written.
bool write_fully(int fd, std::string_view bytes, int stop_fd = -1);

// True when `fd` (>= 0) is readable now: the check for a stop descriptor.
bool readable_now(int fd);

// Sets FD_CLOEXEC, or O_NONBLOCK, on `fd`; false when fcntl fails.
bool set_close_on_exec(int fd);
bool set_non_blocking(int fd);

}  // namespace pty_posix
