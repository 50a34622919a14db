// The interactive launch: the mode harnex runs when no mode option is given.
// Prints nothing itself; the child's terminal output goes to standard output.
#include "launch/selected_runtime.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "launch/fixture_run.h"
#include "pty_posix/pty_run.h"
#include "session/runtime_preparation.h"
#include "channels/session_recording.h"
#include "session/termination_signals.h"
#include "channels/visible_control.h"
#include "launch/visible_launch.h"
#include "session/window_size.h"

namespace harnex {

namespace {

std::optional<std::string> read_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

WrapperResult<std::int32_t> launch_selected_runtime(const LaunchPlan& plan,
                                                    const SessionOptions& session) {
  if (plan.config.backend != pty_core::RuntimeBackend::PosixPty) {
    ASSIGN_OR_RETURN(const FixtureExecutionSummary summary, execute_fixture_child(plan));
    return summary.child_exit_code;
  }
  RETURN_IF_ERROR(prepare_selected_runtime(plan));
  // Missing or invalid control variables choose the plain path silently.
  const std::optional<std::string> session_id = visible_control_session_id(
      read_variable(visible_control_variable), read_variable(visible_session_id_variable));
  const RecordRequest* record = session.record ? &*session.record : nullptr;
  if (!session_id) return launch_plain_posix_pty(plan, record);
  return launch_visible_posix_pty_with_control(plan, *session_id, session);
}

WrapperResult<std::int32_t> launch_plain_posix_pty(const LaunchPlan& plan,
                                                   const RecordRequest* record) {
  // Before the child starts, so that no signal finds it without an owner.
  TerminationSignals signals;
  pty_posix::PosixPtySessionOptions options = posix_pty_session_options(plan);
  const std::optional<WindowSize> window =
      start_at_window_size(plan, options, STDIN_FILENO, STDOUT_FILENO);
  WindowSizeFollower follower(STDIN_FILENO, STDOUT_FILENO, window);
  ASSIGN_OR_RETURN(const std::unique_ptr<recorder::Recording> recording,
                   start_requested_recording(record, options.cols, options.rows));
  std::optional<RecordingOutputObserver> recorded_output;
  if (recording) recorded_output.emplace(*recording, nullptr);
  RecordedSize recorded_size(recording.get(), options.cols, options.rows);
  const pty_posix::ForwardWakeup wakeup{
      follower.fd(), [&](pty_posix::PosixPtySession& session) {
        auto followed = follower.follow(session);
        recorded_size.follow(session.master_fd());
        return followed;
      }};
  auto exit_code = pty_posix::run_posix_pty_local_forward(
      plan.config.command, options, STDOUT_FILENO, &wakeup, signals.fd(),
      recorded_output ? &*recorded_output : nullptr);
  // The run has ended the child on every way out; a signal outranks the rest.
  if (const auto signal_number = signals.received()) return end_for_signal(*signal_number);
  if (!exit_code) return pty_core::fail(to_wrapper_error(exit_code.error()));
  return *exit_code;
}

}  // namespace harnex
