/*
 * Picks the runner by the plan's backend. Any backend other than PosixPty runs the fixture child
 * and returns its exit code, while PosixPty always fails with PtyLaunchNotImplemented.
 */
#include "selected_runtime.h"

#include "fixture_run.h"

namespace harnex {

WrapperResult<std::int32_t> launch_selected_runtime(const LaunchPlan& plan) {
  if (plan.config.backend != pty_core::RuntimeBackend::PosixPty) {
    ASSIGN_OR_RETURN(const FixtureExecutionSummary summary, execute_fixture_child(plan));
    return summary.child_exit_code;
  }
  return pty_core::fail(WrapperError::plain(WrapperErrorKind::PtyLaunchNotImplemented));
}

}  // namespace harnex
