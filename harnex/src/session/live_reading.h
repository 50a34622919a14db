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

#include <chrono>
#include <cstddef>
#include <vector>

#include "pty_posix/pty_session.h"
#include "session/screen_requests.h"

namespace harnex {

// Another party the pump serves while it waits: a hidden terminal's shared
// control channel (its socket's requests and the person's attach client).
class PumpCompanion {
 public:
  virtual ~PumpCompanion() = default;
  // Appends the companion's entries to `fds` and returns the longest wait
  // it allows in milliseconds (-1: no limit).
  virtual int watch(std::vector<pollfd>& fds) = 0;
  // Serves what its entries from `first` on reported. Called after every
  // poll of a pump's wait, whether or not they reported anything.
  virtual void serve(const std::vector<pollfd>& fds, std::size_t first) = 0;
};

class TerminalPump {
 public:
  // `screen` may be null (no model: nothing to answer). Both must outlive
  // the pump.
  TerminalPump(pty_posix::PosixPtySession& session, SessionScreen* screen, bool keep_reading);

  bool keep_reading() const { return keep_reading_; }
  // `companion` (not owned; null for none) is served in every wait of the
  // pump from now on; it must outlive the pump or be reset.
  void set_companion(PumpCompanion* companion) { companion_ = companion; }
  bool has_companion() const { return companion_ != nullptr; }

  // Appends the pump's entries (two, -1 for one not watched now, then the
  // companion's) to `fds` and returns the poll timeout in milliseconds: -1
  // (none), a short pause after a terminal that reported readiness it did
  // not keep, or what the companion allows.
  int watch(std::vector<pollfd>& fds);
  // Serves what the entries from `first` on reported (after watch and a
  // poll of `fds`).
  void serve(const std::vector<pollfd>& fds, std::size_t first);
  // One wait of at most `timeout` in which the pump serves the terminal
  // and its companion: true when it read output from the terminal (which
  // stays queued in the session).
  bool wait_serving(std::chrono::milliseconds timeout);

 private:
  pty_posix::PosixPtySession& session_;
  SessionScreen* screen_;
  bool keep_reading_;
  PumpCompanion* companion_ = nullptr;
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
