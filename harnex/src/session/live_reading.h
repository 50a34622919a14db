// The terminal's side of a persistent session while its loop waits for
// something else: the controller's next request line, or room to write an
// answer line to a controller that reads slowly.
//
// Always: accepted input is written as the program reads it. With live
// reading (--keep-reading) also: the terminal is read as soon as it has
// output (every byte goes through the screen model; the frames stay queued
// in the session for the next POLL or WAIT, within the session's byte cap,
// the oldest dropped and counted), and the model's answers to the program's
// queries are written as soon as the model has them. So the program never
// waits for the controller.
//
// Session thread only. Prints nothing. A read that fails stops the live
// reading; the next request's own read reports the failure.
#pragma once

#include <poll.h>

#include <cstddef>
#include <vector>

#include "pty_posix/pty_session.h"
#include "screen_requests.h"

namespace harnex {

class TerminalPump {
 public:
  // `screen` may be null (no model: nothing to answer). Both must outlive
  // the pump.
  TerminalPump(pty_posix::PosixPtySession& session, SessionScreen* screen, bool keep_reading);

  bool keep_reading() const { return keep_reading_; }

  // Appends the pump's entries (always two, -1 for one not watched now) to
  // `fds` and returns the poll timeout in milliseconds: -1 (none), or a
  // short pause after a terminal that reported readiness it did not keep.
  int watch(std::vector<pollfd>& fds);
  // Serves what the two entries from `first` on reported (after watch and
  // a poll of `fds`).
  void serve(const std::vector<pollfd>& fds, std::size_t first);

 private:
  pty_posix::PosixPtySession& session_;
  SessionScreen* screen_;
  bool keep_reading_;
  // Set for one round after a readiness that gave nothing, so a terminal
  // that keeps reporting it cannot spin a wait.
  bool pause_output_ = false;
  bool pause_reading_ = false;
  bool read_failed_ = false;
};

// Waits for `fd` to be readable (the controller's next line) while the pump
// serves the terminal; unbounded on purpose, the controller drives the
// session. False when `stop_fd` (a termination signal's pipe) turns
// readable or poll fails.
bool wait_readable_pumping(int fd, int stop_fd, TerminalPump& pump);

// Writes every byte to `fd` while the pump serves the terminal. Each write
// follows a report of room and is at most PIPE_BUF bytes, which a pipe that
// reports room takes without blocking, so a blocking descriptor never holds
// the loop while the terminal has output. Unbounded like any writer to a
// reader that stops; false when a write fails, `fd` reports an error, or
// `stop_fd` turns readable.
bool write_fully_pumping(int fd, std::string_view bytes, int stop_fd, TerminalPump& pump);

}  // namespace harnex
