// The process-fixture run: the planned command as a plain child with every
// stream on the null device, and its redacted summary line. Prints nothing
// itself; the dispatch prints the line.
#pragma once

#include <cstdint>
#include <string>

#include "session/launch_plan.h"
#include "session/wrapper_error.h"

namespace harnex {

struct FixtureExecutionSummary {
  std::uint64_t argument_count = 0;
  std::int32_t child_exit_code = 0;
  pty_core::RuntimeBackend runtime_backend = pty_core::RuntimeBackend::ProcessFixture;
  pty_core::TargetKind target_kind = pty_core::TargetKind::Command;
  pty_core::RuntimeBackend requested_backend = pty_core::RuntimeBackend::ProcessFixture;
  bool child_stdout_forwarded = false;  // always false: output goes to the null device
  bool child_stderr_forwarded = false;

  // The summary line without a line feed.
  std::string redacted_json() const;
};

// Checks the contract, runs the child to completion (no time limit: the run
// lasts as long as the child) and reports its exit status. Errors:
// RuntimeContract, MissingCommand, ChildSpawn, ChildWait,
// ChildExitCodeUnavailable (the child was ended by a signal).
WrapperResult<FixtureExecutionSummary> execute_fixture_child(const LaunchPlan& plan);

}  // namespace harnex
