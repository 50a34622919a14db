// The terminal branch of the read-only capture: the command runs to
// completion in a hidden pseudo-terminal of the plan's size, nothing is
// written to it, and at most the first 16384 bytes that the terminal
// delivered are reported. A run longer than ten seconds is hung up and
// reported as a runtime failure. A termination signal ends the child, then
// harnex, by that signal.
#include <chrono>

#include "session/base64url.h"
#include "pty_posix/pty_run.h"
#include "launch/read_only_output.h"
#include "session/runtime_preparation.h"
#include "session/termination_signals.h"

namespace harnex {

WrapperResult<ReadOnlyOutputSummary> read_only_output_pty_child(const LaunchPlan& plan) {
  return read_only_output_pty_child(plan, read_only_pty_timeout);
}

WrapperResult<ReadOnlyOutputSummary> read_only_output_pty_child(
    const LaunchPlan& plan, std::chrono::nanoseconds timeout) {
  ASSIGN_OR_RETURN(const pty_core::RuntimeBackend backend, prepare_selected_runtime(plan));
  // Before the child starts, so that no signal finds it without an owner.
  TerminationSignals signals;

  const pty_posix::PosixPtySessionOptions session = posix_pty_session_options(plan);
  pty_posix::PosixPtyRunOptions options;
  options.environment = session.environment;
  options.removed_environment = session.removed_environment;
  options.timeout = timeout;
  options.max_output_bytes = read_only_capture_limit_bytes;
  options.cols = session.cols;
  options.rows = session.rows;
  options.stop_fd = signals.fd();

  auto run = pty_posix::run_posix_pty_command(plan.config.command, options);
  // The run has ended the child; harnex then ends as the signal would.
  if (const auto signal_number = signals.received()) raise_with_default_action(*signal_number);
  if (!run) return pty_core::fail(to_wrapper_error(run.error()));

  const ChildCommandPlan command_plan = plan.config.child_command_plan();
  ReadOnlyOutputSummary summary;
  summary.output_base64url = base64url_encode(run->output);
  summary.argument_count = command_plan.argument_count;
  summary.output_byte_count = run->output.size();
  summary.child_exit_code = run->exit_code;
  summary.requested_backend = pty_core::RuntimeBackend::PosixPty;
  summary.output_truncated = run->truncated;
  summary.target_kind = command_plan.target_kind;
  summary.runtime_backend = backend;
  return summary;
}

}  // namespace harnex
