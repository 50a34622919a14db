// The signal state a freshly forked child gets before it executes a
// program: every signal at its default disposition and none blocked.
// Ignored signals and the signal mask survive exec, so a child would
// otherwise start with whatever this process ignores (SIGPIPE) or blocks.
#pragma once

namespace pty_posix {

// Sets every signal, including the ones the C library reserves for its own
// use and refuses to change through sigaction(), to its default disposition,
// and empties the signal mask. Async-signal-safe: it only makes system
// calls, so a forked child of a threaded process may call it. Refusals (for
// SIGKILL and SIGSTOP) are expected and ignored.
void reset_signals_for_exec() noexcept;

}  // namespace pty_posix
