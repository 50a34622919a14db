// The interactive launch (the default mode): the runner that receives the
// plan when no mode option is given. Returns the exit status to end with.
#pragma once

#include <cstdint>

#include "session/launch_plan.h"
#include "session/session_options.h"
#include "session/wrapper_error.h"

namespace harnex {

// With the process-fixture backend, runs the plain child (as
// execute_fixture_child) and returns its exit status. With "posix-pty",
// checks the contract, then takes the visible path when
// BRELLIX_VISIBLE_CONTROL is exactly "1" and BRELLIX_VISIBLE_SESSION_ID is a
// valid session id (launch_visible_posix_pty_with_control), else the plain
// path; returns the child's exit code (128 + signal when killed, 127 when
// the program cannot be executed; 0 after a CLOSE request). Errors: those of
// execute_fixture_child, RuntimeContract, Runtime, ChildSpawn.
// `session`: the control channel's screen history bound and the recording
// asked for (--record).
WrapperResult<std::int32_t> launch_selected_runtime(const LaunchPlan& plan,
                                                    const SessionOptions& session = {});

// The plain path: forwarding only, the user's terminal mode untouched and no
// keystrokes forwarded. A termination signal ends the child and then the
// launch: 128 + n for SIGTERM, SIGHUP and SIGINT, the signal itself for the
// others (end_for_signal). Errors: Runtime.
WrapperResult<std::int32_t> launch_plain_posix_pty(const LaunchPlan& plan,
                                                   const RecordRequest* record = nullptr);

}  // namespace harnex
