// The stdio transport. A reader thread owns standard input: it splits it
// into lines and queues them, bounded, for the one thread that handles
// them. When the input ends it closes the write end of the cancel pipe, so
// a tool call that is waiting on a terminal at that moment gives up at once
// and the server can end its sessions.
#include "server_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "harnex_client/harnex_client.h"
#include "mcp_protocol.h"
#include "terminal_tools.h"

namespace harnex_mcp {
namespace {

using harnex_client::detail::Fd;

// A message longer than this is answered with a parse error and skipped.
constexpr std::size_t max_line_bytes = 4U << 20;
// Lines read ahead of the handler, in bytes of memory they hold (see
// queued_cost); the reader waits beyond it.
constexpr std::size_t max_queued_bytes = 16U << 20;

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
  Fd cancel_write;        // closed at end of input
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
  inbox->cancel_write.reset();
  inbox->changed.notify_all();
}

bool write_line(int out_fd, std::string line) {
  line += '\n';
  return harnex_client::detail::write_all(out_fd, line);
}

}  // namespace

int serve(int in_fd, int out_fd, const ServerOptions& options) {
  auto inbox = std::make_shared<Inbox>();
  int cancel[2];
  if (::pipe(cancel) != 0) return 1;
  Fd cancel_read(cancel[0]);
  inbox->cancel_write.reset(cancel[1]);
  for (const int fd : {cancel[0], cancel[1]}) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return 1;
  }

  TerminalTools tools(ToolsConfig{options.harnex, cancel_read.get()});
  McpProtocol protocol(tools, options.version);
  std::thread reader(read_lines, in_fd, inbox);
  bool output_ok = true;
  for (;;) {
    Line line;
    {
      std::unique_lock lock(inbox->mutex);
      inbox->changed.wait(lock, [&] { return !inbox->lines.empty() || inbox->ended; });
      if (inbox->lines.empty()) break;
      line = std::move(inbox->lines.front());
      inbox->lines.pop_front();
      inbox->queued_bytes -= queued_cost(line);
      inbox->changed.notify_all();
    }
    auto reply = line.overlong ? std::optional(McpProtocol::overlong_line_reply()) : protocol.handle_line(line.text);
    if (reply && !write_line(out_fd, std::move(*reply))) {
      output_ok = false;
      break;
    }
  }
  tools.close_all();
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
