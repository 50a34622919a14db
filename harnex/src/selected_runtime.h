// The interactive launch (the default mode): the runner that receives the
// plan when no mode option is given. Returns the exit status to end with.
#pragma once

#include <cstdint>

#include "launch_plan.h"
#include "wrapper_error.h"

namespace harnex {

// With the process-fixture backend, runs the plain child (as
// execute_fixture_child) and returns its exit status. The terminal launch is
// not built yet: "posix-pty" fails with PtyLaunchNotImplemented.
WrapperResult<std::int32_t> launch_selected_runtime(const LaunchPlan& plan);

}  // namespace harnex
