// One terminal the MCP server drives, whichever way it is reached: a hidden
// terminal of its own (`harnex --persistent-session-json`) or a person's
// visible launch, attached through its control socket. The tools see only
// this interface; the two kinds differ in how a request travels.
//
// Every call is bounded (the reply timeout, or the wait asked for plus a
// grace); a wait gives up with Cancelled once the server's cancel
// descriptor is readable. Output the terminal printed while a call ran is kept and
// handed out by take_output(), never lost between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harnex_client/harnex_client.h"

namespace harnex_mcp {

using harnex_client::Error;
using harnex_client::ErrorKind;
using harnex_client::Result;
using harnex_client::Screen;

class Terminal {
 public:
  virtual ~Terminal() = default;

  virtual std::string_view kind() const = 0;  // "hidden" or "attached"
  // "running", "exited" or "closed", from the last reply.
  virtual std::string state() const = 0;

  virtual Result<void> type(std::string_view text) = 0;
  virtual Result<void> keys(const std::vector<std::string>& names) = 0;
  // Takes in what the terminal printed (POLL), then reads the screen.
  virtual Result<Screen> poll_screen() = 0;
  // WAIT up to `wait` for output or the exit, then the screen.
  virtual Result<Screen> wait_screen(std::chrono::milliseconds wait) = 0;
  virtual Result<Screen> settle(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) = 0;
  // Takes in what the terminal printed (POLL).
  virtual Result<void> poll() = 0;
  virtual Result<void> resize(unsigned columns, unsigned rows) = 0;
  // Output taken in since the last call.
  virtual std::string take_output() = 0;
  // Ends the hidden terminal; for an attached one, ends the person's
  // session only when `end_session` (CLOSE), else forgets it.
  virtual Result<void> close(bool end_session) = 0;
};

struct HiddenStart {
  std::string harnex;  // the harnex program: a path, or a name looked up on PATH
  std::vector<std::string> argv;
  unsigned columns = 80;
  unsigned rows = 24;
  int cancel_fd = -1;
};

// Starts harnex with the command in a hidden terminal of the given size.
// The command gets the server's environment, with TERM=xterm-256color when
// TERM is unset. Errors: SessionEnded (harnex could not start, refused or
// ended), Timeout, Protocol, Cancelled.
Result<std::unique_ptr<Terminal>> start_hidden(const HiddenStart& start);

// The visible launch whose control socket is /tmp/brellix-visible-<id>.sock.
// Before a byte is sent on any connection, the socket file must be a socket
// (not a symbolic link) owned by this process's effective uid, and the
// process that accepted the connection must run as that uid too. Errors:
// Protocol with `code` "invalid_session_id", "no_socket", "not_a_socket",
// "symbolic_link", "foreign_owner", "foreign_peer", "ended"; SessionEnded,
// Timeout, Cancelled.
Result<std::unique_ptr<Terminal>> attach_visible(std::string_view session_id, int cancel_fd);

// The control socket path of a visible session id, or "" for an id that is
// not one (8 to 128 bytes, "lcs_" then ASCII letters, digits, '-' and '_').
std::string visible_socket_path(std::string_view session_id);

}  // namespace harnex_mcp
