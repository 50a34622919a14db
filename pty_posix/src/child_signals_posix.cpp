// Systems other than Linux: sigaction() reaches every signal there. Forked
// child only; async-signal-safe calls only.
#include "pty_posix/child_signals.h"

#include <signal.h>

namespace pty_posix {

void reset_signals_for_exec() noexcept {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    (void)::sigaction(sig, &default_action, nullptr);
  }
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  (void)::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
}

}  // namespace pty_posix
