// The persistent session: a hidden terminal driven by request lines on
// `input_fd`, answered with event lines on `output_fd`. Returns the exit
// status to end with.
#pragma once

#include <cstdint>

#include "launch_plan.h"
#include "wrapper_error.h"

namespace harnex {

// Start-up: a backend other than "posix-pty" fails with
// PtyLaunchNotImplemented before anything starts; then the contract check
// (RuntimeContract). The session loop is not built yet, so a plan that
// passes both also fails with PtyLaunchNotImplemented; nothing is written
// to `output_fd` before that.
WrapperResult<std::int32_t> run_persistent_session_json(const LaunchPlan& plan, int input_fd,
                                                        int output_fd);

}  // namespace harnex
