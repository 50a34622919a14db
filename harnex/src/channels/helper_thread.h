// A helper thread of a session with a control channel: detached unless it
// was joined.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "session/termination_signals.h"
#include "channels/control_socket.h"

namespace harnex {

// A thread that is detached unless it was joined: the socket thread is
// never joined, and the input thread may stay blocked in read() until the
// process exits. Everything either touches is jointly owned by it.
class HelperThread {
 public:
  HelperThread() = default;
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;
  ~HelperThread() {
    if (thread_.joinable()) thread_.detach();
  }

  // Starts `body` named `name` with the termination signals blocked (they
  // belong to the launching thread, so they interrupt its waits and
  // writes). False when the thread cannot start.
  template <typename Body>
  bool start(std::string_view name, Body body) {
    const sigset_t blocked = terminating_signal_set();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    bool started = false;
    try {
      thread_ = std::thread([name, body = std::move(body)]() mutable {
        (void)name_current_thread(name);  // an unnamed thread works as well
        body();
      });
      started = true;
    } catch (const std::system_error&) {
      started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace harnex
