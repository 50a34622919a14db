// The Unix socket transports: one batch on one connection, or one line per
// connection until a connection asks for shutdown (the connections served
// side by side by posix_socket_loop). Owns the listening socket and the once
// mode's connection; single-threaded. Prints nothing: it returns a status
// that main turns into a message.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "result.h"
#include "runtime.h"

namespace sentrel {

// Owns one descriptor; closes it exactly once. No EINTR retry on close: the
// descriptor is gone either way, and a retry may close a new one.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Writes all bytes, retrying partial and interrupted writes; false on any
// other failure (a closed peer is a failure: the program ignores SIGPIPE).
bool write_all(int fd, std::string_view bytes);

enum class ServiceTransportStatus : std::uint8_t {
  EndpointRefused = 1,
  BindFailed = 2,
  AcceptFailed = 3,
  ReadFailed = 4,
  WriteFailed = 5,
  PermissionFailed = 6,
  Completed = 7,
};

namespace posix_service_transport {

// A runtime bound to the path's trimmed text (kind "unix-socket"), or
// EndpointRefused.
Result<LocalAgentRuntime, ServiceTransportStatus> runtime_for_unix_socket(
    std::string_view path_bytes);

// Both create the socket at the path bytes exactly as given, never over an
// existing file, with permission bits 0600 from the moment the file exists;
// neither removes the file when it ends. Error: VersionOverflow.
Result<ServiceTransportStatus, RuntimeFault> run_posix_service_socket_once(
    std::string_view path_bytes);
Result<ServiceTransportStatus, RuntimeFault> run_posix_service_socket_loop(
    std::string_view path_bytes);

}  // namespace posix_service_transport
}  // namespace sentrel
