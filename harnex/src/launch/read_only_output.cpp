/*
 * Produces the read-only capture's summary line. read_only_output_selected_runtime picks the
 * branch from the requested backend. The fixture branch spawns a plain child whose standard output
 * is the write end of a make_plain_pipe pipe. It drains that pipe to its end, keeping only the
 * first capture-limit bytes, then reaps the child, and reports a failed read or wait as
 * ChildSpawn. json emits the summary with the forwarding flags fixed at false, since this mode
 * never forwards output.
 */
#include "launch/read_only_output.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "session/base64url.h"
#include "session/json_object.h"
#include "launch/plain_child.h"
#include "session/runtime_preparation.h"

namespace harnex {

std::string ReadOnlyOutputSummary::json() const {
  return JsonObject()
      .text("component", "harnex")
      .text("mode", "read-only-output")
      .text("requestedBackend", pty_core::requested_backend_word(requested_backend))
      .text("runtimeBackend", pty_core::to_word(runtime_backend))
      .text("targetKind", pty_core::to_word(target_kind))
      .number("argumentCount", argument_count)
      .number("childExitCode", child_exit_code)
      .text("outputBytesBase64Url", output_base64url)
      .number("outputByteCount", output_byte_count)
      .boolean("outputTruncated", output_truncated)
      .boolean("childStdoutForwarded", false)
      .boolean("childStderrForwarded", false)
      .str();
}

WrapperResult<ReadOnlyOutputSummary> read_only_output_selected_runtime(const LaunchPlan& plan) {
  // Every backend other than posix-pty, process-fixture included, goes to the plain-child branch.
  if (plan.config.backend != pty_core::RuntimeBackend::PosixPty) {
    return read_only_output_fixture_child(plan);
  }
  return read_only_output_pty_child(plan);
}

WrapperResult<ReadOnlyOutputSummary> read_only_output_fixture_child(const LaunchPlan& plan) {
  ASSIGN_OR_RETURN(const pty_core::RuntimeBackend backend, prepare_selected_runtime(plan));
  if (plan.config.command.empty()) {
    return pty_core::fail(WrapperError::plain(WrapperErrorKind::MissingCommand));
  }
  ASSIGN_OR_RETURN(PlainPipe pipe, make_plain_pipe());
  ASSIGN_OR_RETURN(const PlainChild child, spawn_plain_child(plan, pipe.write_end.get()));
  // Only the child may hold the write end now, so the read below ends when
  // the child (and anything it handed the descriptor to) is done with it.
  pipe.write_end.reset();

  std::string captured;
  captured.reserve(read_only_capture_limit_bytes);
  bool truncated = false;
  bool read_failed = false;
  // The buffer is as large as the whole limit, so a single read can fill the capture.
  std::vector<char> buffer(read_only_capture_limit_bytes);
  for (;;) {
    const ssize_t n = ::read(pipe.read_end.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      read_failed = true;
      break;
    }
    const auto count = static_cast<std::size_t>(n);
    // captured never grows past the limit, so room cannot underflow. Example: with 16000 bytes
    // kept and a read of 1000, room is 384. That many are appended, and truncated is set.
    const std::size_t room = read_only_capture_limit_bytes - captured.size();
    captured.append(buffer.data(), count < room ? count : room);
    // Output of exactly 16384 bytes is not truncated. Later reads still drain the pipe but append
    // nothing.
    if (count > room) truncated = true;
  }
  // Closing the read end first lets a child still writing end on a broken
  // pipe instead of blocking, so the wait below cannot hang on a read error.
  pipe.read_end.reset();
  // The wait runs even after a read failure, so the child is always reaped. It passes no stop
  // descriptor and blocks until the child exits.
  auto exit_code = wait_plain_child(child);
  // A read failure outranks whatever the wait returned.
  if (read_failed) return pty_core::fail(WrapperError::plain(WrapperErrorKind::ChildSpawn));
  if (!exit_code) {
    // A failed wait becomes ChildSpawn. ChildExitCodeUnavailable, for a child ended by a signal,
    // passes through unchanged.
    if (exit_code.error().kind() == WrapperErrorKind::ChildWait) {
      return pty_core::fail(WrapperError::plain(WrapperErrorKind::ChildSpawn));
    }
    return pty_core::fail(exit_code.error());
  }

  const ChildCommandPlan command_plan = plan.config.child_command_plan();
  ReadOnlyOutputSummary summary;
  // outputByteCount is the number of raw kept bytes, not the length of this encoding.
  summary.output_base64url = base64url_encode(captured);
  summary.argument_count = command_plan.argument_count;
  summary.output_byte_count = captured.size();
  summary.child_exit_code = *exit_code;
  summary.requested_backend = plan.config.backend;
  summary.output_truncated = truncated;
  summary.target_kind = command_plan.target_kind;
  summary.runtime_backend = backend;
  return summary;
}

}  // namespace harnex
