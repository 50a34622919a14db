// `harnex --attach <session-id> [--detach-key ^X]`: the person's client of
// a running session's control socket. It checks the socket (a socket, not a
// symbolic link, owned by this user, the process behind it running as this
// user), asks to attach at the person's window size, draws the session's
// screen as the session sends it, then shows what the program prints,
// forwards keystrokes, follows the window's size, and leaves at the detach
// key (the session goes on). The person's terminal is in raw mode while
// attached and restored on every way out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/wrapper_error.h"

namespace harnex {

inline constexpr char default_detach_key = '\x1d';  // Ctrl+]

struct AttachRequest {
  std::string session_id;
  char detach_key = default_detach_key;
};

// "^X" (caret notation: ^@, ^A to ^Z in either case, ^[, ^\, ^], ^^, ^_)
// as its control byte; nothing otherwise.
std::optional<char> parse_detach_key(std::string_view word);

// The request when `arguments` starts with "--attach"; nothing otherwise.
// Errors: UnexpectedArgument (a missing or invalid session id, a bad
// detach key, anything else on the line).
std::optional<WrapperResult<AttachRequest>> attach_request(const std::vector<std::string>& arguments);

// Why an attach was refused, printed as the "code" of the one error line on
// standard error.
enum class AttachRefusal : std::uint8_t {
  NoSession,        // no socket there, or nobody answers on it
  NotASocket,       // a regular file or anything else but a socket
  SocketIsSymlink,  // a symbolic link
  SocketNotOwned,   // another user's socket
  PeerNotOwned,     // the process behind it runs as another user
  AttachBusy,       // another client is attached
  SessionUnavailable,  // the session ended or did not answer
  NotATerminal,     // standard input is no terminal
};

// "no_session", "not_a_socket", "socket_is_symlink", "socket_not_owned",
// "peer_not_owned", "attach_busy", "session_unavailable", "not_a_terminal".
std::string_view to_word(AttachRefusal refusal);

// {"component":"harnex","mode":"attach","event":"error","ok":false,"code":"..."}
std::string attach_refusal_line(AttachRefusal refusal);

// Status of a refused attach (after its line on `error_fd`).
inline constexpr std::int32_t attach_refused_status = 69;

// Runs the client until the person detaches (0), the session ends (0), a
// termination signal (128 + its number) or a refusal (its line on
// `error_fd`, then attach_refused_status). Blocks on purpose for as long as
// the person stays attached.
std::int32_t run_attach(const AttachRequest& request, int input_fd, int output_fd, int error_fd);

}  // namespace harnex
