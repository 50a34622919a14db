// Linux: the C library's sigaction() refuses its reserved real-time signals
// (the first two), and its spawn routine sets them to "ignore" in a child,
// so this goes to the kernel directly. Forked child only; system calls only.
#include "pty_posix/child_signals.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pty_posix {

namespace {

// The kernel's sigset size, which rt_sigaction and rt_sigprocmask check.
constexpr unsigned long kernel_sigset_bytes = (NSIG - 1 + 7) / 8;

// Room for the kernel's sigaction record on every architecture. All zero is
// SIG_DFL (0), no flags, no restorer and an empty mask, whatever the order
// of those members.
struct ZeroKernelSigaction {
  unsigned long words[8] = {};
};

}  // namespace

void reset_signals_for_exec() noexcept {
  const ZeroKernelSigaction default_action;
  for (long sig = 1; sig < NSIG; ++sig) {
    (void)::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, kernel_sigset_bytes);
  }
  const unsigned long empty_mask[2] = {0, 0};
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, empty_mask, nullptr, kernel_sigset_bytes);
}

}  // namespace pty_posix
