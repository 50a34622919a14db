// The visible launch: the user's command in a terminal that the user sees
// and types into (raw mode), with the control channel serving a local
// controller beside it. Runs on the launching thread, which alone touches
// the session; prints nothing but the child's own terminal bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "session/launch_plan.h"
#include "session/session_options.h"
#include "session/wrapper_error.h"

namespace harnex {

// Runs the plan's command (the contract was checked by the caller) with the
// control socket of `session_id`, until the child exits (its exit code: its
// status, or 128 + signal), a CLOSE request is served (0), or harnex itself
// gets SIGTERM, SIGHUP or SIGINT (128 + that signal), or any other
// terminating signal (harnex then ends by it: end_for_signal). Every way out
// restores the user's terminal attributes, then ends the child
// (PosixPtySession::close), before this returns.
// Errors: Runtime (session start, raw mode as "spawn-failed", a failing
// drain or exit poll), ChildSpawn (a helper thread could not start).
// `session`: the screen history bound; with a recording asked for
// (session.record) the session is recorded: the file is made before the
// child starts (Error: RecordFile).
WrapperResult<std::int32_t> launch_visible_posix_pty_with_control(
    const LaunchPlan& plan, std::string_view session_id, const SessionOptions& session = {});

}  // namespace harnex
