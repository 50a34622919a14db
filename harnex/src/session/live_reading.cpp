/*
 * Runs the terminal pump that a persistent session's loop drives beside its own waits. In each
 * round, watch appends a terminal entry, a screen-replies entry and any companion's entries, then
 * picks a timeout. After poll, serve reads output, flushes queued input, writes the model's
 * replies and hands the remaining entries to the companion. The three wait functions wrap this
 * watch, poll and serve cycle.
 */
#include "session/live_reading.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "pty_posix/fd_io.h"

namespace harnex {

namespace {

// Pause after a readiness the terminal did not keep (room it then refused,
// a hang-up not yet read as the end of output).
constexpr auto pump_retry_interval = std::chrono::milliseconds(5);

constexpr short terminal_readable = POLLIN | POLLHUP | POLLERR;

}  // namespace

TerminalPump::TerminalPump(pty_posix::PosixPtySession& session, SessionScreen* screen,
                           bool keep_reading)
    : session_(session), screen_(screen), keep_reading_(keep_reading) {}

int TerminalPump::watch(std::vector<pollfd>& fds) {
  short events = 0;
  if (session_.pending_input_bytes() > 0 && !pause_output_) events |= POLLOUT;
  const bool reading = keep_reading_ && !read_failed_ && !session_.output_ended();
  if (reading && !pause_reading_) events |= POLLIN;
  // A -1 descriptor makes poll skip the entry while keeping the two-entry layout that serve
  // indexes into.
  fds.push_back(pollfd{events != 0 ? session_.master_fd() : -1, events, 0});
  const int replies_fd = keep_reading_ && screen_ != nullptr ? screen_->replies_ready_fd() : -1;
  fds.push_back(pollfd{replies_fd, POLLIN, 0});
  // A pause flag drops its event for exactly one round. The 5 ms timeout brings poll back soon to
  // watch that event again, instead of blocking without it.
  const bool paused = (pause_output_ && session_.pending_input_bytes() > 0) ||
                      (pause_reading_ && reading);
  pause_output_ = false;
  pause_reading_ = false;
  int timeout = paused ? static_cast<int>(pump_retry_interval.count()) : -1;
  if (companion_ != nullptr) {
    const int allowed = companion_->watch(fds);
    if (allowed >= 0 && (timeout < 0 || allowed < timeout)) timeout = allowed;
  }
  return timeout;
}

void TerminalPump::serve(const std::vector<pollfd>& fds, std::size_t first) {
  const pollfd& terminal = fds[first];
  if (terminal.fd >= 0 && terminal.revents != 0) {
    if ((terminal.events & POLLIN) != 0 && (terminal.revents & terminal_readable) != 0) {
      const std::uint64_t read_before = session_.output_byte_count();
      if (!session_.read_output()) {
        read_failed_ = true;
      } else if (!session_.output_ended()) {
        // A readiness that delivered no bytes, such as a hang-up not yet seen as the end, pauses
        // reading for one round so that poll cannot spin on it.
        pause_reading_ = session_.output_byte_count() == read_before;
      }
    }
    if ((terminal.events & POLLOUT) != 0) pause_output_ = !session_.flush_input();
  }
  // This descriptor is non-negative only when live reading has a screen, so screen_ is non-null
  // here.
  if (fds[first + 1].fd >= 0 && fds[first + 1].revents != 0) {
    const std::string replies = screen_->take_replies();
    if (!replies.empty()) static_cast<void>(session_.write_terminal_reply(replies));
  }
  if (companion_ != nullptr) companion_->serve(fds, first + 2);
}

bool TerminalPump::wait_serving(std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  const std::uint64_t read_before = session_.output_byte_count();
  const int allowed = watch(fds);
  // A negative timeout counts as zero, and the wait is the shorter of that and what watch allows.
  const int limit = static_cast<int>(std::max<std::int64_t>(timeout.count(), 0));
  const int ready = ::poll(fds.data(), fds.size(), allowed < 0 ? limit : std::min(allowed, limit));
  if (ready < 0) return false;  // a signal: its pipe tells the caller
  serve(fds, 0);
  return session_.output_byte_count() != read_before;
}

bool wait_readable_pumping(int fd, int stop_fd, TerminalPump& pump) {
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign({pollfd{fd, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}});
    const int timeout = pump.watch(fds);
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno == EINTR) continue;  // a signal: its pipe is readable now
    if (ready < 0) return false;
    // The stop pipe is checked before serving and the caller's descriptor after it, so a stop
    // always wins, and the terminal is still served in the round that finds the line.
    if (fds[1].revents != 0) return false;
    pump.serve(fds, 2);
    if (fds[0].revents != 0) return true;
  }
}

bool write_fully_pumping(int fd, std::string_view bytes, int stop_fd, TerminalPump& pump) {
  std::vector<pollfd> fds;
  while (!bytes.empty()) {
    fds.assign({pollfd{fd, POLLOUT, 0}, pollfd{stop_fd, POLLIN, 0}});
    const int timeout = pump.watch(fds);
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (fds[1].revents != 0) return false;
    pump.serve(fds, 2);
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return false;
    if (fds[0].revents == 0) continue;
    // Writing at most PIPE_BUF bytes, and only after a report of room, keeps a blocking descriptor
    // from stalling the loop. A partial write simply loops for the rest.
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), PIPE_BUF);
    const ssize_t n = ::write(fd, bytes.data(), chunk);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // A zero-byte write or any other error ends the whole write as a failure.
    return false;
  }
  return true;
}

}  // namespace harnex
