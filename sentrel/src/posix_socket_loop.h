// The socket loop's connections: one thread serves the listening socket and
// every open connection side by side, with poll, so that a slow or silent
// client never holds up another. Owns each accepted connection; borrows the
// listening socket and the runtime. Prints nothing.
//
// Each connection carries one request line and gets at most one response
// line. What a connection does wrong (hangs up, fails a read or a write,
// sends nothing, sends too much, does not take its reply) closes that
// connection and nothing else: the registry and every other client go on.
// Only a failure of the listening socket, or the version counter at its
// limit, ends the loop early.
#pragma once

#include <chrono>
#include <cstddef>

#include "posix_service_transport.h"
#include "result.h"
#include "runtime.h"

namespace sentrel::posix_socket_loop {

// A request line longer than this (newline and carriage returns included
// up to the newline) is refused: its connection is closed without a reply
// as soon as the bytes pass the bound, so no more than this is ever held.
constexpr std::size_t max_request_line_bytes = 65536;
// Connections open at once. At the limit, each new connection closes the
// open one that has waited longest for its line (without a reply), so that
// silent clients cannot keep others out; when every open connection is
// being sent its reply, new ones wait in the listen backlog.
constexpr std::size_t max_open_connections = 512;
// From accept to the line's newline (or end of stream).
constexpr auto request_line_time_limit = std::chrono::seconds(2);
// From the line's completion until the client has taken the whole reply.
constexpr auto reply_time_limit = std::chrono::seconds(5);
// When accepting fails for want of descriptors or memory, the open
// connection that has waited longest for its line is closed and accepting
// tried again; with no such connection, accepting pauses this long while the
// open connections are served.
constexpr auto accept_retry_interval = std::chrono::milliseconds(100);

// Serves `listener` (a listening, non-blocking Unix stream socket) until a
// connection asks for shutdown: then no further connection is accepted or
// read, the replies already answered are delivered (each within
// reply_time_limit) and the result is Completed. AcceptFailed when the
// listening socket itself fails. Error: VersionOverflow.
Result<ServiceTransportStatus, RuntimeFault> serve(int listener, LocalAgentRuntime& runtime);

}  // namespace sentrel::posix_socket_loop
