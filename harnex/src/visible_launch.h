// The visible launch: the user's command in a terminal that the user sees
// and types into (raw mode), with the control channel serving a local
// controller beside it. Runs on the launching thread, which alone touches
// the session; prints nothing but the child's own terminal bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "launch_plan.h"
#include "session/session_options.h"
#include "wrapper_error.h"

namespace harnex {

// Longest pause of the session loop between passes. It bounds latency
// only: the loop wakes at once for terminal output, a queued request or a
// termination signal.
inline constexpr auto visible_session_pass_interval = std::chrono::milliseconds(25);
// How long the launch, once its loop has ended, lets replies already handed
// to the socket thread reach their clients before it returns.
inline constexpr auto visible_reply_delivery_bound = std::chrono::milliseconds(5000);

// Runs the plan's command (the contract was checked by the caller) with the
// control socket of `session_id`, until the child exits (its exit code: its
// status, or 128 + signal), a CLOSE request is served (0), or harnex itself
// gets SIGTERM, SIGHUP or SIGINT (128 + that signal), or any other
// terminating signal (harnex then ends by it: end_for_signal). Every way out
// restores the user's terminal attributes, then ends the child
// (PosixPtySession::close), before this returns.
// Errors: Runtime (session start, raw mode as "spawn-failed", a failing
// drain or exit poll), ChildSpawn (a helper thread could not start).
WrapperResult<std::int32_t> launch_visible_posix_pty_with_control(
    const LaunchPlan& plan, std::string_view session_id,
    std::size_t history_rows = default_history_rows);

}  // namespace harnex
