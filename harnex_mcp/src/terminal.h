// One terminal the MCP server drives, whichever way it is reached: a hidden
// terminal of its own (`harnex --persistent-session-json`) or a person's
// visible launch, attached through its control socket. The tools see only
// this interface; the two kinds differ in how a request travels.
//
// Not thread-safe: one call at a time (the tools hold the session's turn).
// Every request is bounded (the reply timeout, or the wait asked for plus a
// grace). A wait gives up with Cancelled as soon as one of its cancel
// descriptors is readable, and the terminal stays usable: a reply that was
// abandoned is read (its output kept) before the next request. Output the
// terminal printed while a call ran is kept and handed out by
// take_output(), never lost between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harnex_client/harnex_client.h"

namespace harnex_mcp {

using harnex_client::Error;
using harnex_client::ErrorKind;
using harnex_client::Result;

// A run of cells on one row that share a style other than the default.
struct StyleRun {
  unsigned column = 0;
  unsigned length = 0;
  std::string attributes;  // letters of "bdiukrhs", as the program set them
  std::string foreground;  // "", "0".."255" or "#rrggbb"
  std::string background;
};

// What the terminal shows, from a `SCREEN` reply. Rows and columns count from 0.
struct Screen {
  unsigned columns = 0;
  unsigned rows = 0;
  unsigned cursor_row = 0;
  unsigned cursor_column = 0;
  bool cursor_visible = true;
  bool alternate_screen = false;
  bool application_cursor_keys = false;
  bool bracketed_paste = false;
  std::string hash;                // equal text, equal hash
  std::vector<std::string> lines;  // each row's text (UTF-8), trailing blanks removed
  std::vector<unsigned> wrapped;   // rows that continue onto the next one
  bool has_styles = false;                     // the reply carried styles
  std::vector<std::vector<StyleRun>> styles;  // one per row, when asked for and given
  std::string state;               // "running", "exited" or "closed"
  // Bytes the person typed (not counting a hand-over), on lines that carry it.
  std::optional<std::uint64_t> person_input_bytes;
  // Why the session's recording stopped (harnex's word), on lines that say so.
  std::string recording_stopped;
};

// How the program ended, once it has.
struct Ending {
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string start_failure;  // why the command could not run; empty when it ran
};

// Rows of the session's history (HISTORY).
struct History {
  std::uint64_t first_row = 0;
  std::uint64_t oldest_row = 0;
  std::uint64_t top_row = 0;
  std::uint64_t given_up_rows = 0;
  std::vector<std::string> lines;
  std::vector<unsigned> wrapped;
};

// What MARK did: the marker was written, or the recording had stopped
// (the reason: "record_disk_full", "record_write_failed", "record_behind").
struct MarkOutcome {
  bool written = false;
  std::string stop_reason;  // empty when written
};

// How a hand-over ended: "given_back", "timeout" or "exited", and whether
// the person typed meanwhile (never what).
struct HandoverOutcome {
  std::string end;
  bool person_typed = false;
};

class Terminal {
 public:
  virtual ~Terminal() = default;

  virtual std::string_view kind() const = 0;  // "hidden" or "attached"
  // "running", "exited" or "closed", from the last reply.
  virtual std::string state() const = 0;
  virtual Ending ending() const = 0;
  // Bytes of output taken in so far; grows when the terminal printed.
  virtual std::uint64_t output_count() const = 0;

  virtual Result<void> type(std::string_view text) = 0;
  virtual Result<void> keys(const std::vector<std::string>& names) = 0;
  // Takes in what the terminal printed (POLL), then reads the screen.
  virtual Result<Screen> poll_screen(bool styles) = 0;
  // WAIT up to `wait` for output or the exit, then the screen. Cancelled
  // once a descriptor of `cancel_fds` is readable.
  virtual Result<Screen> wait_screen(std::chrono::milliseconds wait, bool styles,
                                     const std::vector<int>& cancel_fds) = 0;
  // Takes in what the terminal printed (POLL).
  virtual Result<void> poll() = 0;
  virtual Result<void> resize(unsigned columns, unsigned rows) = 0;
  // Rows of the history from `first`, at most `count`; Protocol
  // "not_supported" when this harnex keeps none.
  virtual Result<History> history(std::uint64_t first, std::size_t count) = 0;
  // Output taken in since the last call.
  virtual std::string take_output() = 0;
  // Writes a marker into the session's recording (MARK <label>). A stopped
  // recording is an outcome, not an error. Errors: Protocol with `code`
  // "bad_marker_label" or "not_recording" (and "invalid_command" from a
  // harnex without recordings); the request's own errors.
  virtual Result<MarkOutcome> mark(std::string_view label) = 0;
  // The control socket a person attaches to (and a hand-over goes through):
  // an attached terminal's, or a shared hidden one's; "" when there is none.
  // Never changes, so it may be read outside the session's turn.
  virtual const std::string& control_socket() const = 0;
  // Ends the hidden terminal; for an attached one, ends the person's
  // session only when `end_session` (CLOSE), else forgets it.
  virtual Result<void> close(bool end_session) = 0;
};

struct HiddenStart {
  std::string harnex;  // the harnex program: a path, or a name looked up on PATH
  std::vector<std::string> argv;
  unsigned columns = 80;
  unsigned rows = 24;
  // harnex reads the terminal all the time (--keep-reading), so the program
  // never stalls on output nobody reads and its terminal queries are
  // answered between calls too, and the terminal starts at its size
  // (--size). A harnex without these options refuses them with a usage
  // error (exit status 64); it is then started without them and resized.
  bool keep_reading = true;
  // The recording asked for (--record, --record-input); empty: none.
  std::string record;
  bool record_input = false;
  // A control socket for a person to attach to (--share <id>); empty: none.
  std::string share_id;
};

// Starts harnex with the command in a hidden terminal of the given size.
// The command gets the server's environment without harnex's session
// variables, with TERM=xterm-256color when TERM is unset. Errors:
// SessionEnded (harnex could not start, refused or ended; `exit_status`
// 127 when it could not be run at all), Timeout, Protocol.
Result<std::unique_ptr<Terminal>> start_hidden(const HiddenStart& start);

// The visible launch whose control socket is /tmp/brellix-visible-<id>.sock.
// Before a byte is sent on any connection, the socket file must be a socket
// (not a symbolic link) owned by this process's effective uid, and the
// process that accepted the connection must run as that uid too. Errors:
// Protocol with `code` "invalid_session_id", "no_socket", "not_a_socket",
// "symbolic_link", "foreign_owner", "foreign_peer", "ended"; SessionEnded,
// Timeout.
Result<std::unique_ptr<Terminal>> attach_visible(std::string_view session_id);

// Gives the keyboard to the person on the control socket at `path`
// (HANDOVER <ms>, on a connection of its own, checked as attach_visible's
// are) and waits, at most `timeout` and a grace, until control comes back.
// `progress` is called about every `progress_interval` with the time
// waited. Gives up (Cancelled) once a descriptor of `cancel_fds` is
// readable: the connection is closed, which ends the hand-over. Thread-safe.
// Errors: those of attach_visible(); Protocol with harnex's code
// ("handover_pending", "invalid_command"...); Timeout; Cancelled.
Result<HandoverOutcome> hand_over(const std::string& path, std::chrono::milliseconds timeout,
                                  const std::vector<int>& cancel_fds, std::chrono::milliseconds progress_interval,
                                  const std::function<void(std::chrono::seconds)>& progress);

// The control socket path of a visible session id, or "" for an id that is
// not one (8 to 128 bytes, "lcs_" then ASCII letters, digits, '-' and '_').
std::string visible_socket_path(std::string_view session_id);

// The ids of the visible launches this process could attach to: control
// sockets in /tmp that pass the checks of attach_visible (a socket, not a
// symbolic link, owned by this user, with a process of this user behind
// it), at most `limit`, sorted.
std::vector<std::string> attachable_visible_sessions(std::size_t limit);

}  // namespace harnex_mcp
