// sentrel's entry: the command line, the standard-input transports, the
// runtime smoke check, and the messages and exit statuses of every mode. The
// only place that writes to standard error or picks an exit status.
//
// Arguments are compared byte for byte with the command words, so an
// argument that is not valid UTF-8 never matches one and is an unknown
// command; a socket or pipe path is taken as the bytes given (invalid UTF-8
// shows as U+FFFD only inside its redacted label and endpoint text).
//
// Exit statuses: 0 success, 64 usage error, 69 service unavailable, and 70
// (internal failure) when the session registry's change counter would pass
// its largest value: the service stops rather than wrap or reuse a version.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "line_digest.h"
#include "local_ipc.h"
#include "posix_ipc.h"
#include "posix_service_transport.h"
#include "runtime.h"
#include "service_loop.h"
#include "text.h"
#include "windows_ipc.h"

namespace sentrel {
namespace {

constexpr int exit_ok = 0;
constexpr int exit_usage = 64;
constexpr int exit_unavailable = 69;
constexpr int exit_internal = 70;

constexpr std::string_view usage_text =
    "sentrel\n"
    "  --run-user-service --stdio-once    run one redacted local service batch from stdin\n"
    "  --run-user-service --stdio-loop    run a persistent redacted local service loop over "
    "stdin/stdout\n"
    "  --run-user-service --unix-socket-once <path>    run one redacted local service batch "
    "from a Unix socket\n"
    "  --run-user-service --unix-socket-loop <path>    run a persistent redacted local service "
    "loop over a Unix socket\n"
    "  --run-user-service --windows-named-pipe-once <path>    run one redacted local service "
    "request over a current-user Windows named pipe\n"
    "  --run-user-service --windows-named-pipe-loop <path>    run a persistent redacted local "
    "service loop over a current-user Windows named pipe\n"
    "  --runtime-smoke-json    run redacted in-memory runtime smoke check\n";

// The build passes the project version (cmake/packaging.cmake): one source.
#ifndef SENTREL_VERSION
#error "SENTREL_VERSION must come from the build (cmake/packaging.cmake)"
#endif
constexpr std::string_view version_line = "sentrel " SENTREL_VERSION "\n";

constexpr std::string_view unknown_command_message = "unknown sentrel command";
constexpr std::string_view not_implemented_message =
    "sentrel native service transport is not implemented yet";
constexpr std::string_view input_unavailable_message = "sentrel local service input unavailable";
constexpr std::string_view unix_socket_unavailable_prefix =
    "sentrel native Unix socket service transport is unavailable for ";
constexpr std::string_view named_pipe_unavailable_prefix =
    "sentrel native Windows named pipe service transport is unavailable for ";
constexpr std::string_view version_overflow_message = "session registry version overflow";

constexpr std::size_t stdin_read_bytes = 65536;
// A standard-input line longer than this is no longer held: its bytes go
// through a LineDigest, which answers it the same in a few hundred bytes.
constexpr std::size_t max_held_line_bytes = 65536;

int fail_with(std::string_view message, int status) {
  std::string line(message);
  line.push_back('\n');
  (void)write_all(STDERR_FILENO, line);
  return status;
}

// Interrupted reads of standard input are retried: nothing here installs a
// signal handler, so EINTR means only "try again".
ssize_t read_stdin(char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The whole of standard input as valid UTF-8, or nothing.
std::optional<std::string> read_all_stdin() {
  std::string text;
  std::array<char, stdin_read_bytes> buf{};
  for (;;) {
    const ssize_t n = read_stdin(buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The batch output, or nothing when standard input was unreadable or not UTF-8.
Result<std::optional<std::string>, RuntimeFault> run_user_service_stdio_once() {
  const auto text = read_all_stdin();
  if (!text) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string output, dispatch_local_service_batch(*text));
  return std::optional<std::string>(std::move(output));
}

// 0 at end of input or after a shutdown line, 1 on an input or output failure.
// Memory stays bounded whatever the input: a line longer than
// max_held_line_bytes is reduced as it arrives.
Result<int, RuntimeFault> run_user_service_stdio_loop() {
  LocalAgentRuntime runtime = LocalAgentRuntime::in_memory_for_tests();
  OutputBuffer out;
  std::string pending;
  std::size_t start = 0;
  std::array<char, stdin_read_bytes> buf{};
  bool at_end = false;
  // Whether all of `pending` is ASCII, and so every line in it valid UTF-8:
  // one check per read instead of one per line.
  bool pending_ascii = true;
  // The line being read when it grew too long to hold, else nothing.
  LineDigest long_line;
  bool in_long_line = false;
  std::string long_line_text;
  for (;;) {
    const std::size_t newline = pending.find('\n', start);
    if (newline == std::string::npos && !at_end) {
      pending.erase(0, start);
      start = 0;
      if (in_long_line || pending.size() > max_held_line_bytes) {
        if (!in_long_line) long_line.clear();
        in_long_line = true;
        long_line.feed(pending);
        pending.clear();
        pending_ascii = true;
      }
      const ssize_t n = read_stdin(buf.data(), buf.size());
      if (n < 0) return 1;
      if (n == 0) {
        at_end = true;
      } else {
        const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        pending_ascii = (pending_ascii || is_ascii(pending)) && is_ascii(chunk);
        pending.append(chunk);
      }
      continue;
    }
    if (newline == std::string::npos && start >= pending.size() && !in_long_line) {
      return 0;  // end of input
    }
    const std::size_t end = newline == std::string::npos ? pending.size() : newline;
    std::string_view line(pending.data() + start, end - start);
    start = newline == std::string::npos ? pending.size() : newline + 1;
    if (in_long_line) {
      // A carriage return before the newline is white space to the digest.
      long_line.feed(line);
      in_long_line = false;
      if (!long_line.valid_utf8()) return 1;
      long_line_text = long_line.text();
      line = long_line_text;
    } else {
      if (newline != std::string::npos && !line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      if (!pending_ascii && !is_valid_utf8(line)) return 1;
    }
    // One write per response line, its newline included.
    ASSIGN_OR_RETURN(const LineAnswer answer, append_local_service_line_answer(runtime, line, out));
    if (answer == LineAnswer::Nothing) continue;
    if (!write_all(STDOUT_FILENO, out.view())) return 1;
    out.clear();
    if (answer == LineAnswer::Shutdown) return 0;
  }
}

std::string redacted_unix_socket_label(std::string_view path_bytes) {
  return RedactedPosixEndpointRef::from_path(path_bytes).label;
}

// Nothing on success, else the message. Error: VersionOverflow.
Result<std::optional<std::string>, RuntimeFault> run_user_service_unix_socket(
    std::string_view path_bytes, bool loop) {
  const std::string message =
      std::string(unix_socket_unavailable_prefix) + redacted_unix_socket_label(path_bytes);
  if (posix_ipc::validate_local_posix_socket_path(path_bytes) !=
      posix_ipc::SocketPathVerdict::Valid) {
    return std::optional<std::string>(message);
  }
  ASSIGN_OR_RETURN(const ServiceTransportStatus status,
                   loop ? posix_service_transport::run_posix_service_socket_loop(path_bytes)
                        : posix_service_transport::run_posix_service_socket_once(path_bytes));
  if (status == ServiceTransportStatus::Completed) return std::optional<std::string>();
  return std::optional<std::string>(message);
}

// Always the message: no named pipe is ever created.
std::string run_user_service_windows_named_pipe_loop(std::string_view path_bytes) {
  const std::string text = to_text_lossy(path_bytes);
  const std::string label = RedactedWindowsNamedPipePath::from_sensitive(text).display();
  if (const auto endpoint = WindowsNamedPipeEndpoint::local(text)) {
    (void)WindowsNamedPipePlan::current_user_only(*endpoint);
  }
  return std::string(named_pipe_unavailable_prefix) + label;
}

std::string runtime_smoke_line() {
  LocalAgentRuntime runtime = LocalAgentRuntime::in_memory_for_tests();
  const LocalAuthToken token = LocalAuthToken::placeholder();
  RegisterSessionRequest session;
  session.session_name = "LEAK_SESSION_NAME_CANARY";
  session.working_directory = "C:/LEAK_CWD_CANARY/work";
  session.tool = "LEAK_TOOL_CANARY";
  session.session_id = 1;
  session.runtime_state = 1;
  session.runtime_detail = 0;
  const auto not_rejected = [](const Result<LocalAgentRuntimeResponse, RuntimeFault>& r) {
    return r && !std::holds_alternative<RejectionResponse>(*r);
  };
  RuntimeSmokeSummary summary;
  summary.endpoint_kind = runtime.endpoint_kind();
  summary.registered = not_rejected(runtime.dispatch(RegisterRequest{token, std::move(session)}));
  (void)runtime.dispatch(UpdateRequest{token, 1, absent_state_code, 0,
                                       static_cast<std::uint8_t>(SessionLifecycle::Running)});
  summary.attached = not_rejected(runtime.dispatch(AttachRequest{token, 1}));
  summary.revoked = not_rejected(runtime.dispatch(RevokeAllRequest{token}));
  const auto snapshot = runtime.dispatch(SnapshotRequest{token});
  if (snapshot) {
    if (const auto* s = std::get_if<SnapshotResponse>(&*snapshot)) {
      summary.session_count = s->session_count;
      summary.registry_version = s->registry_version;
    }
  }
  summary.audit_events = runtime.audit_events().size();
  return runtime_smoke_json(summary) + "\n";
}

// A failed write of the usage text or smoke line is not reported as success.
int print(std::string_view text) { return write_all(STDOUT_FILENO, text) ? exit_ok : exit_unavailable; }

int run(int argc, char** argv) {
  const auto arg = [&](int i) { return std::string_view(argv[i]); };
  if (argc < 2 || arg(1) == "--help") return print(usage_text);
  if (arg(1) == "--version") {
    if (argc != 2) return fail_with(unknown_command_message, exit_usage);
    return print(version_line);
  }
  if (arg(1) == "--runtime-smoke-json") {
    if (argc != 2) return fail_with(unknown_command_message, exit_usage);
    return print(runtime_smoke_line());
  }
  if (arg(1) != "--run-user-service") return fail_with(unknown_command_message, exit_usage);
  if (argc == 2) return fail_with(not_implemented_message, exit_unavailable);

  const std::string_view mode = arg(2);
  if (mode == "--stdio-once" || mode == "--stdio-loop") {
    if (argc != 3) return fail_with(unknown_command_message, exit_usage);
    if (mode == "--stdio-once") {
      const auto output = run_user_service_stdio_once();
      if (!output) return fail_with(version_overflow_message, exit_internal);
      // An output that cannot be written is an output failure, as in the loop.
      if (!*output || !write_all(STDOUT_FILENO, **output)) {
        return fail_with(input_unavailable_message, exit_unavailable);
      }
      return exit_ok;
    }
    const auto status = run_user_service_stdio_loop();
    if (!status) return fail_with(version_overflow_message, exit_internal);
    return *status == 0 ? exit_ok : fail_with(input_unavailable_message, exit_unavailable);
  }
  const bool socket_once = mode == "--unix-socket-once";
  const bool socket_loop = mode == "--unix-socket-loop";
  const bool pipe = mode == "--windows-named-pipe-once" || mode == "--windows-named-pipe-loop";
  if (!(socket_once || socket_loop || pipe) || argc != 4) {
    return fail_with(unknown_command_message, exit_usage);
  }
  if (pipe) return fail_with(run_user_service_windows_named_pipe_loop(arg(3)), exit_unavailable);
  const auto message = run_user_service_unix_socket(arg(3), socket_loop);
  if (!message) return fail_with(version_overflow_message, exit_internal);
  if (*message) return fail_with(**message, exit_unavailable);
  return exit_ok;
}

}  // namespace
}  // namespace sentrel

int main(int argc, char** argv) {
  // Writes to a closed pipe or socket are errors to handle, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  return sentrel::run(argc, argv);
}
