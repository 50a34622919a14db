// Socket-path and pipe-path rules never crash, and their results agree:
// a valid socket path is absolute, at most 100 bytes after replacement and
// ends in a safe name; every label is its fixed prefix plus at most six
// letters or digits; a pipe path accepted once is accepted again by the plan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "posix_ipc.h"
#include "runtime.h"
#include "text.h"
#include "windows_ipc.h"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sentrel;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto verdict = posix_ipc::validate_local_posix_socket_path(bytes);
  if (verdict == posix_ipc::SocketPathVerdict::Valid) {
    check(!bytes.empty() && bytes.front() == '/');
    check(posix_ipc::path_byte_len(bytes) <= posix_ipc::max_socket_path_bytes);
    check(bytes.size() <= posix_ipc::max_socket_path_bytes);
    check(!posix_ipc::looks_like_remote_path(to_text_lossy(bytes)));
  }
  const std::string label = RedactedPosixEndpointRef::from_path(bytes).label;
  constexpr std::string_view prefix = "posix-socket:redacted:";
  check(label.rfind(prefix, 0) == 0);
  const std::string_view kept = std::string_view(label).substr(prefix.size());
  check(kept == "local" || (kept.size() >= 1 && kept.size() <= 6));
  for (const char c : kept) check(is_ascii_alphanumeric(c));

  const std::string text = to_text_lossy(bytes);
  const auto socket = LocalAgentEndpoint::local(LocalAgentEndpointKind::UnixSocket, text);
  if (socket) {
    check(posix_ipc::validate_local_posix_socket_path(socket->text) ==
          posix_ipc::SocketPathVerdict::Valid);
  }
  const auto pipe = WindowsNamedPipeEndpoint::local(text);
  if (pipe) {
    check(windows_ipc::starts_with_local_named_pipe_prefix(pipe->path));
    const auto plan = WindowsNamedPipePlan::current_user_only(*pipe);
    check(plan.has_value() && plan->path == pipe->path);
  }
  const std::string shown = RedactedWindowsNamedPipePath::from_sensitive(text).display();
  check(shown.rfind("redacted:", 0) == 0);
  check(shown.find('\n') == std::string::npos);
  (void)LocalAgentEndpoint::local(LocalAgentEndpointKind::NamedPipe, text);
  return 0;
}
