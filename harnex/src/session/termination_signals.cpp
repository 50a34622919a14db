/*
 * Installs one handler on each listed signal that accepts it; the handler forwards the signal
 * number as a byte into a self-pipe. The previous dispositions are restored on destruction. The
 * handler reaches the pipe only through an atomic holding the write end, which is set before
 * installation and reset to -1 afterwards. received() reads the first byte once and writes it
 * back, so the pipe stays readable. end_for_signal then chooses an exit status or raises the
 * signal again.
 */
#include "session/termination_signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#include "session/self_pipe.h"

namespace harnex {

namespace {

// Write end of the live watch's pipe, -1 while none lives. Lock-free, hence
// safe to read in a handler.
std::atomic<int> signal_pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void on_termination_signal(int signal_number) {
  // The write below may change errno, which the interrupted code could be about to read.
  const int saved_errno = errno;
  const int fd = signal_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal_number);
    (void)::write(fd, &byte, 1);  // a full pipe already holds a signal
  }
  errno = saved_errno;
}

std::vector<int> make_signal_list() {
  std::vector<int> list = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                           SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
#if defined(SIGPWR)
  list.push_back(SIGPWR);
#endif
#if defined(SIGSTKFLT)
  list.push_back(SIGSTKFLT);
#endif
#if defined(__linux__) && defined(SIGIO)
  list.push_back(SIGIO);
#endif
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) list.push_back(s);
#endif
  return list;
}

}  // namespace

const std::vector<int>& terminating_signals() {
  // Built once, on first use. A static local's initialisation is thread-safe, so every call
  // returns the same vector.
  static const std::vector<int> list = make_signal_list();
  return list;
}

sigset_t terminating_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : terminating_signals()) sigaddset(&set, s);
  return set;
}

TerminationSignals::TerminationSignals() {
  std::optional<SelfPipe> pipe = make_self_pipe();
  if (!pipe) return;
  read_ = std::move(pipe->read_end);
  write_ = std::move(pipe->write_end);
  // Published before any handler is installed, so a signal that arrives during the installation
  // loop already finds the pipe.
  signal_pipe_write.store(write_.get(), std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked write or wait returns
  for (const int s : terminating_signals()) {
    struct sigaction previous {};
    if (::sigaction(s, &action, &previous) == 0) previous_.emplace_back(s, previous);
  }
}

TerminationSignals::~TerminationSignals() {
  for (const auto& [s, previous] : previous_) ::sigaction(s, &previous, nullptr);
  signal_pipe_write.store(-1, std::memory_order_relaxed);
}

std::optional<int> TerminationSignals::received() {
  // Once a byte has been read, the stored answer is returned without touching the pipe again.
  if (first_ || !read_.valid()) return first_;
  unsigned char byte = 0;
  if (::read(read_.get(), &byte, 1) == 1) {
    first_ = byte;
    // Keep the pipe readable, so every later wait on fd() ends at once too.
    (void)::write(write_.get(), &byte, 1);
  }
  return first_;
}

void raise_with_default_action(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
}

std::int32_t end_for_signal(int signal_number) {
  // These three end with a status; SIGINT (2), for example, gives 130. Any other signal is raised
  // again, and 128 + the number is returned only if that raise did not end the process.
  if (signal_number != SIGTERM && signal_number != SIGHUP && signal_number != SIGINT) {
    raise_with_default_action(signal_number);
  }
  return 128 + signal_number;
}

}  // namespace harnex
