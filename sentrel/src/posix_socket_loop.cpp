// The socket loop's connections; see posix_socket_loop.h.
//
// Waits: poll is the only blocking call. It waits without a time limit only
// when no connection is open and accepting is not paused: the service exists
// to wait for its next client. Otherwise it waits until the nearest deadline
// (a connection's line or reply bound, or the end of an accept pause), so
// nothing spins and nothing waits past its bound.
//
// Sockets are read and written with MSG_DONTWAIT, so whether a descriptor is
// in non-blocking mode does not matter (accepted sockets inherit it on some
// systems and not on others). Writes carry MSG_NOSIGNAL: a client that hung
// up is an error value, never a signal (main also ignores SIGPIPE).
//
// A line is read by peeking at what has arrived and then consuming exactly
// up to its newline: bytes after the first newline of a connection are never
// read, as when the loop read one byte at a time.
#include "posix_socket_loop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "service_loop.h"
#include "text.h"

namespace sentrel::posix_socket_loop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t read_chunk_bytes = 16384;

struct Connection {
  UniqueFd fd;
  Clock::time_point deadline;
  std::string line;   // the request bytes so far, newline excluded
  std::string reply;  // the response line, once answered
  std::size_t reply_sent = 0;
  bool answered = false;
  bool closed = false;  // to be dropped from the list; its descriptor is already free
};

// Frees the descriptor at once: a connection that is done must never hold
// one that the next accept needs, or the room-making step would close a
// live connection in its place.
void close_connection(Connection& c) {
  c.fd.reset();
  c.closed = true;
}

enum class ReadProgress : std::uint8_t { Waiting, LineComplete, Drop };

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Takes what has arrived, up to and including the first newline.
ReadProgress read_available(Connection& c) {
  char buf[read_chunk_bytes];
  const ssize_t peeked = ::recv(c.fd.get(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (peeked < 0) return would_block(errno) ? ReadProgress::Waiting : ReadProgress::Drop;
  if (peeked == 0) return c.line.empty() ? ReadProgress::Drop : ReadProgress::LineComplete;
  const auto available = static_cast<std::size_t>(peeked);
  const char* newline = static_cast<const char*>(std::memchr(buf, '\n', available));
  const std::size_t take =
      newline != nullptr ? static_cast<std::size_t>(newline - buf) + 1 : available;
  const std::size_t line_bytes = newline != nullptr ? take - 1 : take;
  if (c.line.size() + line_bytes > max_request_line_bytes) return ReadProgress::Drop;
  const ssize_t got = ::recv(c.fd.get(), buf, take, MSG_DONTWAIT);
  if (got < 0) return would_block(errno) ? ReadProgress::Waiting : ReadProgress::Drop;
  // The bytes just peeked are there for the taking: only this thread reads.
  const auto taken = static_cast<std::size_t>(got);
  const bool complete = newline != nullptr && taken == take;
  c.line.append(buf, complete ? line_bytes : taken);
  return complete ? ReadProgress::LineComplete : ReadProgress::Waiting;
}

// Sends what the socket takes now; false when the connection failed.
bool write_available(Connection& c) {
  while (c.reply_sent < c.reply.size()) {
    const ssize_t n = ::send(c.fd.get(), c.reply.data() + c.reply_sent,
                             c.reply.size() - c.reply_sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return would_block(errno);
    c.reply_sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One waiting connection, or why there is none.
enum class AcceptFailure : std::uint8_t { NothingWaiting, NoDescriptor, NoMemory, ListenerFailed };

Result<UniqueFd, AcceptFailure> accept_one(int listener) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) return UniqueFd(fd);
    switch (errno) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        return fail(AcceptFailure::NothingWaiting);
      // A client that gave up before being accepted, or a signal.
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;
      // No descriptor or memory left, for now.
      case EMFILE:
      case ENFILE:
        return fail(AcceptFailure::NoDescriptor);
      case ENOBUFS:
      case ENOMEM:
        return fail(AcceptFailure::NoMemory);
      default:
        return fail(AcceptFailure::ListenerFailed);
    }
  }
}

// Milliseconds from now until `when`, rounded up so that the wait passes it.
int wait_ms(Clock::time_point now, Clock::time_point when) {
  if (when <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 60000));
}

// The listening socket's side of the loop: the open connections, in accept
// order, and whether accepting is paused.
class Connections {
 public:
  explicit Connections(int listener) : listener_(listener) {}

  std::vector<Connection>& all() { return connections_; }

  // Drops the connections closed or past their deadline.
  void expire(Clock::time_point now) {
    std::erase_if(connections_, [now](const Connection& c) { return c.closed || c.deadline <= now; });
  }

  // Whether the listener is worth waiting on now. At the limit a new client
  // still gets in while some open connection waits for its line: the one
  // that has waited longest makes room. Replies being sent are never cut.
  bool accepting(Clock::time_point now) const {
    if (paused_until_ > now) return false;
    return connections_.size() < max_open_connections ||
           std::any_of(connections_.begin(), connections_.end(),
                       [](const Connection& c) { return !c.answered; });
  }
  std::optional<Clock::time_point> paused_until(Clock::time_point now) const {
    if (paused_until_ > now) return paused_until_;
    return std::nullopt;
  }

  // Accepts what waits, at most a connection limit's worth, so that reading
  // goes on under a flood of connections. False when the listener failed.
  bool accept_waiting(Clock::time_point now) {
    auto open_count = static_cast<std::size_t>(std::count_if(
        connections_.begin(), connections_.end(), [](const Connection& c) { return !c.closed; }));
    oldest_waiting_ = 0;
    bool gave_up_descriptor = false;
    for (std::size_t round = 0; round < max_open_connections; ++round) {
      if (open_count >= max_open_connections && !find_oldest_waiting()) return true;
      auto accepted = accept_one(listener_);
      if (!accepted) {
        switch (accepted.error()) {
          case AcceptFailure::NothingWaiting: return true;
          case AcceptFailure::ListenerFailed: return false;
          case AcceptFailure::NoDescriptor:
            // Below the connection limit: the connection that has waited
            // longest for its line gives its descriptor up, as at the
            // limit, once per failure.
            if (!gave_up_descriptor && find_oldest_waiting()) {
              close_oldest_waiting();
              --open_count;
              gave_up_descriptor = true;
              continue;
            }
            break;
          case AcceptFailure::NoMemory: break;
        }
        paused_until_ = now + accept_retry_interval;
        return true;
      }
      gave_up_descriptor = false;
      if (open_count >= max_open_connections) {
        close_oldest_waiting();
        --open_count;
      }
      Connection c;
      c.fd = std::move(accepted).value();
      c.deadline = now + request_line_time_limit;
      connections_.push_back(std::move(c));
      ++open_count;
    }
    return true;
  }

 private:
  // Connections are in accept order: the first open, unanswered one has
  // waited longest for its line.
  bool find_oldest_waiting() {
    while (oldest_waiting_ < connections_.size() &&
           (connections_[oldest_waiting_].closed || connections_[oldest_waiting_].answered)) {
      ++oldest_waiting_;
    }
    return oldest_waiting_ < connections_.size();
  }
  // Closed at once, so that its descriptor is free for the next accept.
  void close_oldest_waiting() { close_connection(connections_[oldest_waiting_]); }

  int listener_;
  std::vector<Connection> connections_;
  std::size_t oldest_waiting_ = 0;
  Clock::time_point paused_until_{};
};

// Reads what arrived on an unanswered connection and, once its line is
// complete, answers it into `out` and makes that its reply; then sends what
// the socket takes. Marks the connection closed when it is done or failed.
// Returns whether the line asked for shutdown. Error: VersionOverflow.
Result<bool, RuntimeFault> serve_ready(Connection& c, LocalAgentRuntime& runtime, OutputBuffer& out,
                                       Clock::time_point now) {
  if (!c.answered) {
    const ReadProgress progress = read_available(c);
    if (progress == ReadProgress::Drop) close_connection(c);
    if (progress != ReadProgress::LineComplete) return false;
    std::string text = to_text_lossy(c.line);
    while (!text.empty() && text.back() == '\r') text.pop_back();
    out.clear();
    ASSIGN_OR_RETURN(const LineAnswer answer, append_local_service_line_answer(runtime, text, out));
    if (answer == LineAnswer::Nothing) {
      close_connection(c);
      return false;
    }
    c.answered = true;
    c.reply.assign(out.view());
    c.line = std::string();
    c.deadline = now + reply_time_limit;
    if (!write_available(c) || c.reply_sent == c.reply.size()) close_connection(c);
    return answer == LineAnswer::Shutdown;
  }
  if (!write_available(c) || c.reply_sent == c.reply.size()) close_connection(c);
  return false;
}

}  // namespace

Result<ServiceTransportStatus, RuntimeFault> serve(int listener, LocalAgentRuntime& runtime) {
  Connections connections(listener);
  std::vector<pollfd> polled;
  OutputBuffer out;
  bool shutting_down = false;

  for (;;) {
    Clock::time_point now = Clock::now();
    connections.expire(now);
    if (shutting_down && connections.all().empty()) return ServiceTransportStatus::Completed;

    const bool accepting = !shutting_down && connections.accepting(now);
    std::optional<Clock::time_point> next_deadline;
    if (!shutting_down) next_deadline = connections.paused_until(now);
    polled.clear();
    polled.push_back({accepting ? listener : -1, POLLIN, 0});
    for (const Connection& c : connections.all()) {
      polled.push_back({c.fd.get(), static_cast<short>(c.answered ? POLLOUT : POLLIN), 0});
      if (!next_deadline || c.deadline < *next_deadline) next_deadline = c.deadline;
    }
    const int timeout = next_deadline ? wait_ms(now, *next_deadline) : -1;
    if (::poll(polled.data(), polled.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      // Out of memory for the wait itself: pause, then try again.
      (void)::poll(nullptr, 0, static_cast<int>(accept_retry_interval.count()));
      continue;
    }
    now = Clock::now();

    // Connections in the order they were accepted: lines that completed in
    // the same wait are answered in that order.
    std::vector<Connection>& all = connections.all();
    for (std::size_t i = 0; i < all.size(); ++i) {
      Connection& c = all[i];
      const short events = polled[i + 1].revents;
      if (events == 0) continue;
      if ((events & POLLNVAL) != 0) {
        close_connection(c);
        continue;
      }
      // After a shutdown line, no further line is read or answered.
      if (shutting_down && !c.answered) continue;
      ASSIGN_OR_RETURN(const bool shutdown, serve_ready(c, runtime, out, now));
      shutting_down = shutting_down || shutdown;
    }
    if (shutting_down) {
      for (Connection& c : all) {
        if (!c.answered) close_connection(c);
      }
      continue;
    }

    const short listener_events = polled[0].revents;
    if ((listener_events & POLLNVAL) != 0) return ServiceTransportStatus::AcceptFailed;
    // The connections done in this round leave the list before accepting,
    // so that only open ones are counted and chosen to make room.
    connections.expire(now);
    if (listener_events != 0 && !connections.accept_waiting(now)) {
      return ServiceTransportStatus::AcceptFailed;
    }
  }
}

}  // namespace sentrel::posix_socket_loop
