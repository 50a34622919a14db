// The read-only capture: runs the planned command once, to completion, and
// reports at most the first 16384 bytes of its output base64url-encoded.
// Nothing is ever written to the child; nothing is forwarded to the user's
// terminal. Prints nothing itself; the dispatch prints the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "session/launch_plan.h"
#include "session/wrapper_error.h"

namespace harnex {

inline constexpr std::uint64_t read_only_capture_limit_bytes = 16384;
// Longest run of the terminal branch; a longer run is hung up and fails.
inline constexpr std::chrono::seconds read_only_pty_timeout{10};

struct ReadOnlyOutputSummary {
  std::string output_base64url;
  std::uint64_t argument_count = 0;
  std::uint64_t output_byte_count = 0;  // never above the capture limit
  std::int32_t child_exit_code = 0;
  pty_core::RuntimeBackend requested_backend = pty_core::RuntimeBackend::PosixPty;
  bool output_truncated = false;
  pty_core::TargetKind target_kind = pty_core::TargetKind::Command;
  pty_core::RuntimeBackend runtime_backend = pty_core::RuntimeBackend::PosixPty;

  // The output line without a line feed.
  std::string json() const;
};

// The process-fixture branch for any backend but "posix-pty"; the terminal
// branch otherwise.
WrapperResult<ReadOnlyOutputSummary> read_only_output_selected_runtime(const LaunchPlan& plan);

// A plain child with standard output on a pipe (input and error on the null
// device). Reads until the end of the pipe, keeping the first 16384 bytes and
// discarding the rest, so the child never blocks on a full pipe and memory
// stays bounded; then reaps the child. Neither the read nor the wait has a
// time limit: the run lasts as long as the child and whatever holds its
// output open. Errors: RuntimeContract, MissingCommand, ChildSpawn (spawn,
// read or wait failed), ChildExitCodeUnavailable.
WrapperResult<ReadOnlyOutputSummary> read_only_output_fixture_child(const LaunchPlan& plan);

}  // namespace harnex

namespace harnex {

// The terminal branch (read_only_pty.cpp): runs the command in a hidden
// pseudo-terminal with the ten-second limit; the second form takes the limit
// for tests. Errors: RuntimeContract; Runtime ("runtime-launch" on
// "posix-pty", kind converted from the terminal error; "lifecycle" for the
// time limit).
WrapperResult<ReadOnlyOutputSummary> read_only_output_pty_child(const LaunchPlan& plan);
WrapperResult<ReadOnlyOutputSummary> read_only_output_pty_child(
    const LaunchPlan& plan, std::chrono::nanoseconds timeout);

}  // namespace harnex
