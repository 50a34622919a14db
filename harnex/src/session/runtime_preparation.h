// The contract check every runner calls before it starts anything, and the
// options of a terminal session built from the plan. Both only read the plan.
#pragma once

#include "session/launch_plan.h"
#include "pty_posix/pty_session.h"
#include "session/wrapper_error.h"

namespace harnex {

// Checks the plan's runtime record against the selected backend's profile
// (posix-pty for "posix-pty", the process-fixture profile otherwise) and
// returns the backend the contract names. Errors: RuntimeContract (kind 13)
// carrying the refusal unchanged (operation "runtime-contract").
WrapperResult<pty_core::RuntimeBackend> prepare_selected_runtime(const LaunchPlan& plan);

// The plan's environment pairs and removals, the three standard limits and
// the plan's size or 80 by 24. Never fails.
pty_posix::PosixPtySessionOptions posix_pty_session_options(const LaunchPlan& plan);

}  // namespace harnex
