// Termination signals of the modes that run a child: while a
// TerminationSignals watch lives, every catchable signal whose default action
// ends the process only writes its number into a self-pipe. The mode's loop
// and every wait it does watch that pipe, end the child, restore the user's
// terminal, and then end harnex as the signal would have (end_for_signal).
// The pipe's write end is the one process-wide variable here; prints nothing.
#pragma once

#include <signal.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "pty_posix/unique_fd.h"

namespace harnex {

// SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
// SIGPROF, SIGXCPU, SIGXFSZ, and where the platform has them SIGPWR,
// SIGSTKFLT, SIGIO (Linux: it ends a process) and the real-time signals.
// Left alone: SIGPIPE (ignored by harnex), the faults a program raises on
// itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS), and
// SIGKILL and SIGSTOP, which no handler sees.
const std::vector<int>& terminating_signals();

// The set of terminating_signals(), for a helper thread to block them.
sigset_t terminating_signal_set();

// The watch. Only one lives at a time. Installed without SA_RESTART, so a
// blocking call of the thread that takes the signal returns EINTR. When the
// pipe cannot be made, the signals keep their dispositions (fd() is -1).
class TerminationSignals {
 public:
  TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;
  // Puts back the dispositions found at construction.
  ~TerminationSignals();

  // Readable once a signal arrived (and from then on); -1 without a pipe.
  int fd() const { return read_.get(); }
  // The first signal received, if any; never blocks.
  std::optional<int> received();

 private:
  pty_posix::UniqueFd read_;
  pty_posix::UniqueFd write_;
  std::vector<std::pair<int, struct sigaction>> previous_;
  std::optional<int> first_;
};

// How harnex ends after `signal_number` ended a run, called once the child
// is gone and the terminal restored: SIGTERM, SIGHUP and SIGINT give the
// exit status 128 + the number. Every other signal is raised again with its
// default action, so the parent sees harnex ended by it; this then does not
// return (should the signal not end the process, 128 + the number).
std::int32_t end_for_signal(int signal_number);

// Raises `signal_number` with its default action (for a mode without a
// status of its own for signals); returns only if that does not end the
// process.
void raise_with_default_action(int signal_number);

}  // namespace harnex
