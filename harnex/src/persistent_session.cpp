/*
 * Rejects a plan in two stages and returns the first failure: a backend other than PosixPty, then
 * prepare_selected_runtime. A plan that passes both still ends with PtyLaunchNotImplemented.
 */
#include "persistent_session.h"

#include "runtime_preparation.h"

namespace harnex {

WrapperResult<std::int32_t> run_persistent_session_json(const LaunchPlan& plan, int /*input_fd*/,
                                                        int /*output_fd*/) {
  if (plan.config.backend != pty_core::RuntimeBackend::PosixPty) {
    return pty_core::fail(WrapperError::plain(WrapperErrorKind::PtyLaunchNotImplemented));
  }
  RETURN_IF_ERROR(prepare_selected_runtime(plan));
  return pty_core::fail(WrapperError::plain(WrapperErrorKind::PtyLaunchNotImplemented));
}

}  // namespace harnex
