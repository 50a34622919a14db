// The stdio transport. A reader thread owns standard input: it splits it
// into lines and queues them, bounded, for the handler (the thread that
// called serve()). The handler answers each message at once, except a tool
// call, which runs on a thread of its own and writes its reply when it
// ends: a wait never holds another message. When the input ends, every
// call still running is cancelled and joined, then every session ends.
#include "server_loop.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "harnex_client/harnex_client.h"
#include "mcp_protocol.h"
#include "terminal_tools.h"

namespace harnex_mcp {
namespace {

// A message longer than this is answered with a parse error and skipped.
constexpr std::size_t max_line_bytes = 4U << 20;
// Lines read ahead of the handler, in bytes of memory they hold (see
// queued_cost); the reader waits beyond it.
constexpr std::size_t max_queued_bytes = 16U << 20;
// Tool calls running at once: every session in a wait, and room for reads.
constexpr std::size_t max_running_calls = 2 * max_sessions;

struct Line {
  std::string text;
  bool overlong = false;
};

// What a queued line holds in memory: its record in the queue and its
// text's allocation with the allocator's own bookkeeping. A line with no
// text still costs its record, so a flood of short lines meets the bound too.
constexpr std::size_t allocation_overhead_bytes = 16;
std::size_t queued_cost(const Line& line) {
  const std::size_t text = line.text.capacity() > std::string().capacity()
                               ? line.text.capacity() + 1 + allocation_overhead_bytes
                               : 0;
  return sizeof(Line) + allocation_overhead_bytes + text;
}

// A line of nothing but blanks is no message and is answered by nothing.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Shared by the reader thread and the handler; the reader may outlive
// serve() (detached when the output failed), so both own it.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Line> lines;
  std::size_t queued_bytes = 0;
  bool ended = false;     // the input ended; no further line comes
  bool stopping = false;  // the handler is gone; the reader stops queueing
};

void push(Inbox& inbox, Line line) {
  std::unique_lock lock(inbox.mutex);
  inbox.changed.wait(lock, [&] { return inbox.queued_bytes < max_queued_bytes || inbox.stopping; });
  if (inbox.stopping) return;
  inbox.queued_bytes += queued_cost(line);
  inbox.lines.push_back(std::move(line));
  inbox.changed.notify_all();
}

void read_lines(int in_fd, const std::shared_ptr<Inbox>& inbox) {
  std::string pending;
  bool skipping = false;  // inside a line that was too long
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      const std::size_t newline = data.find('\n');
      const std::string_view part = data.substr(0, newline);
      if (!skipping) pending.append(part);
      if (!skipping && pending.size() > max_line_bytes) {
        pending.clear();
        skipping = true;
        push(*inbox, Line{{}, true});
      }
      if (newline == std::string_view::npos) break;
      if (!skipping && !blank(pending)) {
        pending.shrink_to_fit();
        push(*inbox, Line{std::exchange(pending, std::string()), false});
      }
      if (!skipping) pending.clear();
      skipping = false;
      data.remove_prefix(newline + 1);
    }
  }
  if (!blank(pending) && !skipping) push(*inbox, Line{std::move(pending), false});
  std::lock_guard lock(inbox->mutex);
  inbox->ended = true;
  inbox->changed.notify_all();
}

// Standard output, shared by the handler and the calls: one line per write,
// whole. Once a write fails, nothing more is written.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  bool write_line(std::string line) {
    std::lock_guard lock(mutex_);
    return write_locked(std::move(line));
  }
  // Writes the line unless `cancelled` says the call it answers was
  // cancelled; the check and the write are one step to the cancel.
  void write_reply(std::string line, const Cancellation& cancelled) {
    std::lock_guard lock(mutex_);
    if (!cancelled.cancelled()) write_locked(std::move(line));
  }
  bool ok() {
    std::lock_guard lock(mutex_);
    return ok_;
  }

 private:
  int fd_;
  std::mutex mutex_;
  bool ok_ = true;

  bool write_locked(std::string line) {
    if (!ok_) return false;
    line += '\n';
    ok_ = harnex_client::detail::write_all(fd_, line);
    return ok_;
  }
};

// The tool calls running now, each on its own thread.
class CallThreads final : public CallRunner {
 public:
  CallThreads(Output& output, std::shared_ptr<Inbox> inbox) : output_(output), inbox_(std::move(inbox)) {}
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;
  ~CallThreads() override { stop_all(); }

  bool run(const nlohmann::json& id, const nlohmann::json& progress_token,
           std::function<std::string(const CallControl&)> work, std::string& refusal) override {
    reap();
    std::lock_guard lock(mutex_);
    for (const auto& call : calls_) {
      if (!call->done && call->id == id) {
        refusal = "a call with this id is still running";
        return false;
      }
    }
    if (calls_.size() >= max_running_calls) {
      refusal = "too many calls running at once (" + std::to_string(max_running_calls) + "); wait for one to end";
      return false;
    }
    auto cancellation = Cancellation::make();
    if (!cancellation) {
      refusal = "no descriptor is left for another call";
      return false;
    }
    auto call = std::make_shared<Call>();
    call->id = id;
    call->cancellation = cancellation;
    CallControl control;
    control.cancellation = cancellation;
    if (!progress_token.is_null()) {
      control.progress = [this, token = progress_token, count = std::make_shared<std::uint64_t>(0),
                          cancellation](std::string_view message) {
        const nlohmann::json note = {
            {"jsonrpc", "2.0"},
            {"method", "notifications/progress"},
            {"params", {{"progressToken", token}, {"progress", ++*count}, {"message", std::string(message)}}}};
        output_.write_reply(note.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), *cancellation);
      };
    }
    call->thread = std::thread([this, call, control = std::move(control), work = std::move(work)] {
      std::string reply = work(control);
      if (!reply.empty()) output_.write_reply(std::move(reply), *call->cancellation);
      {
        std::lock_guard done_lock(mutex_);
        call->done = true;
      }
      // The handler reaps finished calls when it next wakes.
      std::lock_guard inbox_lock(inbox_->mutex);
      inbox_->changed.notify_all();
    });
    calls_.push_back(std::move(call));
    return true;
  }

  void cancel(const nlohmann::json& id) override {
    std::lock_guard lock(mutex_);
    for (const auto& call : calls_) {
      if (!call->done && call->id == id) call->cancellation->cancel();
    }
  }

  // Joins the calls that have ended.
  void reap() {
    std::list<std::shared_ptr<Call>> finished;
    {
      std::lock_guard lock(mutex_);
      for (auto it = calls_.begin(); it != calls_.end();) {
        if ((*it)->done) {
          finished.push_back(std::move(*it));
          it = calls_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& call : finished) call->thread.join();
  }

  // Cancels every call and joins them all; each ends within its current
  // request's bound.
  void stop_all() {
    std::list<std::shared_ptr<Call>> all;
    {
      std::lock_guard lock(mutex_);
      for (auto& call : calls_) call->cancellation->cancel();
      all.swap(calls_);
    }
    for (auto& call : all) call->thread.join();
  }

 private:
  struct Call {
    nlohmann::json id;
    std::shared_ptr<Cancellation> cancellation;
    std::thread thread;
    bool done = false;  // guarded by mutex_
  };
  Output& output_;
  std::shared_ptr<Inbox> inbox_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Call>> calls_;
};

}  // namespace

int serve(int in_fd, int out_fd, const ServerOptions& options) {
  auto inbox = std::make_shared<Inbox>();
  Output output(out_fd);
  TerminalTools tools(ToolsConfig{options.harnex, options.harnex_looked_for});
  McpProtocol protocol(tools, options.version);
  std::thread reader(read_lines, in_fd, inbox);
  {
    CallThreads calls(output, inbox);
    for (;;) {
      Line line;
      {
        std::unique_lock lock(inbox->mutex);
        // A call whose reply could not be written wakes this wait too.
        inbox->changed.wait(lock, [&] { return !inbox->lines.empty() || inbox->ended || !output.ok(); });
        if (inbox->lines.empty() || !output.ok()) break;
        line = std::move(inbox->lines.front());
        inbox->lines.pop_front();
        inbox->queued_bytes -= queued_cost(line);
        inbox->changed.notify_all();
      }
      calls.reap();
      auto reply = line.overlong ? std::optional(McpProtocol::overlong_line_reply())
                                 : protocol.handle_line(line.text, &calls);
      if (reply && !output.write_line(std::move(*reply))) break;
      if (!output.ok()) break;
    }
    calls.stop_all();
  }
  tools.close_all();
  const bool output_ok = output.ok();
  {
    std::lock_guard lock(inbox->mutex);
    inbox->stopping = true;
    inbox->changed.notify_all();
  }
  if (output_ok) {
    reader.join();  // it has seen the end of input
  } else {
    reader.detach();  // it may sit in read() until the input ends; it owns its share of the inbox
  }
  return output_ok ? 0 : 1;
}

}  // namespace harnex_mcp
