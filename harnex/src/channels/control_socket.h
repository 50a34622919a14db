// The control socket's thread and the interactive launch's local input
// thread: the two helper threads that send requests to a session loop
// (visible_control.h) and touch nothing of the session.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "channels/visible_control.h"

namespace harnex {

inline constexpr std::string_view visible_control_socket_thread_name =
    "brellix-visible-control-socket";
inline constexpr std::string_view visible_local_input_thread_name = "brellix-visible-local-input";

// Gives the calling thread the longest prefix of `name` that the platform
// accepts (15 bytes on Linux, 63 on macOS). False when none was accepted;
// never fatal.
bool name_current_thread(std::string_view name);

// How the socket thread bounds one connection.
struct VisibleControlSocketLimits {
  // Longest wait for the session loop's reply; for a WAIT, this on top of
  // its own milliseconds. While a WAIT is pending no other connection is
  // served: a long WAIT holds up every other controller for its time.
  std::chrono::milliseconds reply_timeout{5000};
  // Longest wait for a client's request line, from the accept on. A client
  // that connects and sends nothing holds up later clients this long at most.
  std::chrono::milliseconds read_timeout{2000};
  // Longest request line; a longer one is closed without a reply. A valid
  // INPUT line is at most about 11 KB (a 128-byte id and the base64url of
  // 8192 bytes), so this leaves ample room.
  std::size_t max_line_bytes = 65536;
  // Longest wait for a client to take its reply (a poll reply can hold
  // about 350 KB); a client that reads nothing is then dropped.
  std::chrono::milliseconds write_timeout{5000};
};

// Body of the socket thread: replaces any file at `path`, binds a listener
// there (socket file mode 0600 from its creation on), then serves one
// connection at a time until the process exits. Returns only when the
// listener cannot be set up (a path too long for a socket address included:
// it is never shortened). Touches only what it owns and `requests`.
void run_posix_visible_control_socket(std::string path, VisibleControlRequestSender requests,
                                      VisibleControlSocketLimits limits = {});

inline constexpr std::size_t visible_local_input_chunk_bytes = 4096;

// Body of the local input thread: forwards every read of `input_fd` (up to
// 4096 bytes) as a LocalInput, until end of input, a read error, or a failed
// send. The read itself is unbounded on purpose: it waits for the user.
void forward_posix_visible_local_input(VisibleControlRequestSender requests,
                                       int input_fd = STDIN_FILENO);

// Writes all of `text` to a client's connection, giving up at `deadline`
// or on any failure (the answers of hand-overs go out so too).
void write_control_reply(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline);

}  // namespace harnex
