/*
 * Runs the planned command as a plain child, to completion, and turns the result into the summary
 * that the dispatch prints. execute_fixture_child checks the runtime contract first, then takes
 * over the termination signals, spawns the child with every stream on the null device, and waits
 * for it with the signal pipe as the stop descriptor. A received signal is re-raised with its
 * default action before the wait's result is looked at. redacted_json writes the summary as one
 * JSON object, with the backends and the target kind as words.
 */
#include "launch/fixture_run.h"

#include "session/json_object.h"
#include "launch/plain_child.h"
#include "session/runtime_preparation.h"
#include "session/termination_signals.h"

namespace harnex {

std::string FixtureExecutionSummary::redacted_json() const {
  return JsonObject()
      .text("component", "harnex")
      .text("requestedBackend", pty_core::requested_backend_word(requested_backend))
      .text("runtimeBackend", pty_core::to_word(runtime_backend))
      .text("targetKind", pty_core::to_word(target_kind))
      .number("argumentCount", argument_count)
      .number("childExitCode", child_exit_code)
      .boolean("childStdoutForwarded", child_stdout_forwarded)
      .boolean("childStderrForwarded", child_stderr_forwarded)
      .str();
}

WrapperResult<FixtureExecutionSummary> execute_fixture_child(const LaunchPlan& plan) {
  // The contract check comes first, so an unprepared runtime is reported even for an empty
  // command.
  ASSIGN_OR_RETURN(const pty_core::RuntimeBackend backend, prepare_selected_runtime(plan));
  if (plan.config.command.empty()) {
    return pty_core::fail(WrapperError::plain(WrapperErrorKind::MissingCommand));
  }
  // Before the child starts, so that no signal finds it without an owner.
  TerminationSignals signals;
  ASSIGN_OR_RETURN(const PlainChild child, spawn_plain_child(plan, -1));
  // The result is kept unchecked so that a signal is handled before any wait error. A signal makes
  // the wait end the child and fail with ChildWait.
  auto waited = wait_plain_child(child, signals.fd());
  // The child is gone; harnex then ends as the signal would.
  if (const auto signal_number = signals.received()) raise_with_default_action(*signal_number);
  ASSIGN_OR_RETURN(const std::int32_t exit_code, std::move(waited));

  // The argument count and target kind come from the config's child command plan, not from the
  // command vector itself.
  const ChildCommandPlan command_plan = plan.config.child_command_plan();
  FixtureExecutionSummary summary;
  summary.argument_count = command_plan.argument_count;
  summary.child_exit_code = exit_code;
  summary.runtime_backend = backend;
  summary.target_kind = command_plan.target_kind;
  summary.requested_backend = plan.config.backend;
  // Passing -1 as the output descriptor sent standard output to the null device, so nothing was
  // forwarded.
  summary.child_stdout_forwarded = false;
  summary.child_stderr_forwarded = false;
  return summary;
}

}  // namespace harnex
