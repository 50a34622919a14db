// What a tool call running on its own thread is told from outside: that it
// should stop (a cancellation the call can wait on with poll), and where
// its progress reports go. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "harnex_client/harnex_client.h"

namespace harnex_mcp {

// A flag that a descriptor shows: once cancelled, fd() is readable for
// good. Owns its pipe.
class Cancellation {
 public:
  // Nothing when no pipe could be made.
  static std::shared_ptr<Cancellation> make();

  int fd() const { return read_.get(); }
  // Idempotent; safe from any thread.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

 private:
  harnex_client::detail::Fd read_;
  harnex_client::detail::Fd write_;  // closed by cancel(): the read end then reads end of file
  std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
};

struct CallControl {
  std::shared_ptr<Cancellation> cancellation;  // null: the call cannot be cancelled
  // Sends a progress report to the client; empty when it asked for none.
  std::function<void(std::string_view message)> progress;

  bool cancelled() const { return cancellation && cancellation->cancelled(); }
};

}  // namespace harnex_mcp
