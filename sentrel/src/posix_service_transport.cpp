// Unix socket transports; see posix_service_transport.h.
//
// Waits: the once mode's accept and read block without a time limit on
// purpose: it serves exactly one client, and waits for it. The loop mode
// serves its connections side by side (posix_socket_loop), each within its
// bounds.
//
// The descriptors are not marked close-on-exec: this program starts no
// process, so none can leak into one.
#include "posix_service_transport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "posix_socket_loop.h"
#include "service_loop.h"
#include "text.h"

namespace sentrel {

void UniqueFd::reset(int fd) noexcept {
  if (const int old = std::exchange(fd_, fd); old >= 0) ::close(old);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace posix_service_transport {
namespace {

// Connections that may wait to be accepted; a client beyond it waits in
// connect (or gets EAGAIN from a non-blocking connect).
constexpr int listen_backlog = 128;
// Owner read and write only.
constexpr mode_t socket_file_mode = S_IRUSR | S_IWUSR;
// Masks every bit but owner read and write while bind creates the file, so
// that it is never reachable with looser bits, not even before the chmod.
constexpr mode_t bind_umask = 0177;

// Creates, binds and listens, or BindFailed / PermissionFailed.
//
// The socket is bound under a name of its own beside the path, listens, and
// only then takes the path with link(2), which fails as bind would when
// something is there: a client that waits for the path to appear never
// finds it refusing connections (between bind and listen it would). A path
// too long for the extra name is bound directly.
Result<UniqueFd, ServiceTransportStatus> listen_on(std::string_view path_bytes) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_bytes.empty() || path_bytes.size() >= sizeof address.sun_path ||
      path_bytes.find('\0') != std::string_view::npos) {
    return fail(ServiceTransportStatus::BindFailed);
  }
  const std::string path(path_bytes);
  const std::string side = path + "." + std::to_string(::getpid()) + ".new";
  const bool aside = side.size() < sizeof address.sun_path;
  const std::string& bound_path = aside ? side : path;
  std::memcpy(address.sun_path, bound_path.data(), bound_path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd.get() < 0) return fail(ServiceTransportStatus::BindFailed);

  if (aside) (void)::unlink(side.c_str());  // a name of this process's own
  // umask is process-wide; this program is single-threaded, so setting it
  // just around bind affects nothing else.
  const mode_t saved_umask = ::umask(bind_umask);
  const int bound =
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(saved_umask);
  if (bound != 0) return fail(ServiceTransportStatus::BindFailed);
  const auto failed = [&](ServiceTransportStatus status) {
    if (aside) (void)::unlink(side.c_str());
    return fail(status);
  };
  if (::listen(fd.get(), listen_backlog) != 0) return failed(ServiceTransportStatus::BindFailed);
  if (::chmod(bound_path.c_str(), socket_file_mode) != 0) {
    return failed(ServiceTransportStatus::PermissionFailed);
  }
  if (aside) {
    const bool linked = ::link(side.c_str(), path.c_str()) == 0;
    (void)::unlink(side.c_str());
    if (!linked) return fail(ServiceTransportStatus::BindFailed);
  }
  return fd;
}

// A client that gave up before being accepted (ECONNABORTED) or a signal
// (EINTR) is not a failure of the service: accept again.
Result<UniqueFd, ServiceTransportStatus> accept_one(const UniqueFd& listener) {
  for (;;) {
    const int fd = ::accept(listener.get(), nullptr, nullptr);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return fail(ServiceTransportStatus::AcceptFailed);
  }
}

// Everything until the peer ends its side. Interrupted reads are failures.
Result<std::string, ServiceTransportStatus> read_to_end(const UniqueFd& connection) {
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(connection.get(), buf, sizeof buf);
    if (n < 0) return fail(ServiceTransportStatus::ReadFailed);
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<LocalAgentRuntime, ServiceTransportStatus> runtime_for_unix_socket(
    std::string_view path_bytes) {
  auto endpoint =
      LocalAgentEndpoint::local(LocalAgentEndpointKind::UnixSocket, to_text_lossy(path_bytes));
  if (!endpoint) return fail(ServiceTransportStatus::EndpointRefused);
  return LocalAgentRuntime::for_endpoint(std::move(endpoint).value());
}

Result<ServiceTransportStatus, RuntimeFault> run_posix_service_socket_once(
    std::string_view path_bytes) {
  auto runtime = runtime_for_unix_socket(path_bytes);
  if (!runtime) return runtime.error();
  auto listener = listen_on(path_bytes);
  if (!listener) return listener.error();
  auto connection = accept_one(*listener);
  if (!connection) return connection.error();
  const auto text = read_to_end(*connection);
  if (!text) return text.error();
  if (!is_valid_utf8(*text)) return ServiceTransportStatus::ReadFailed;
  ASSIGN_OR_RETURN(const std::string output,
                   dispatch_local_service_batch_with_runtime(*runtime, *text));
  if (!write_all(connection->get(), output)) return ServiceTransportStatus::WriteFailed;
  return ServiceTransportStatus::Completed;
}

Result<ServiceTransportStatus, RuntimeFault> run_posix_service_socket_loop(
    std::string_view path_bytes) {
  auto runtime = runtime_for_unix_socket(path_bytes);
  if (!runtime) return runtime.error();
  auto listener = listen_on(path_bytes);
  if (!listener) return listener.error();
  // Accepting in a loop until nothing waits needs a listener that says so.
  const int flags = ::fcntl(listener->get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return ServiceTransportStatus::BindFailed;
  }
  return posix_socket_loop::serve(listener->get(), *runtime);
}

}  // namespace posix_service_transport
}  // namespace sentrel
