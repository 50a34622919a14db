// The session's end of one attach client: the connection that asked
// "ATTACH", what is owed to it, and the messages it sends. The session
// loop owns it and never waits for it: output the client has not taken
// waits in a backlog of at most max_attach_backlog_bytes, and a client that
// falls further behind is dropped (the session goes on).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "channels/attach_protocol.h"
#include "pty_posix/unique_fd.h"

namespace harnex {

inline constexpr std::size_t max_attach_backlog_bytes = std::size_t{4} << 20;

class AttachedClient {
 public:
  explicit AttachedClient(pty_posix::UniqueFd connection) : connection_(std::move(connection)) {}

  int fd() const { return connection_.get(); }
  // Queues `bytes` and writes what the socket takes now. False when the
  // client is gone or too far behind: it has failed, and nothing more is
  // sent to it.
  bool send(std::string_view bytes);
  // Writes what waits, as far as the socket takes it now; false as send.
  bool flush();
  bool wants_write() const { return !failed_ && !outgoing_.empty(); }
  // A client that failed is dropped once what it sent before is read: a
  // client that detaches and hangs up at once makes the next write fail,
  // and its detach must still count.
  bool failed() const { return failed_; }
  // The whole messages the client sent (at most 64 KiB of its stream a
  // call); false once it hung up, the read failed or its stream is
  // malformed (the messages before still count).
  bool receive(std::vector<AttachMessage>& out);

 private:
  pty_posix::UniqueFd connection_;
  std::string outgoing_;
  bool failed_ = false;
  AttachMessageReader reader_;
};

}  // namespace harnex
