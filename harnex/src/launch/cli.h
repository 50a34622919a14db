// harnex's command line: the wrapper request built from the arguments and
// the recursion guard, and the dispatch of a request to exactly one runner.
//
// Only main prints errors and picks the exit status; the dispatch writes the
// one-shot modes' JSON line to the output descriptor in one write.
//
// `--help`, `-h` and `--version` are answered only when they are the one and
// only argument. They start nothing and read no environment, so they are
// answered even when the recursion guard is set: a user inside a harnex
// session can still ask for help. Anywhere else (beside other arguments,
// before or after "--") they keep their old meaning: an unknown option
// before "--" ("unexpected wrapper argument", 64, or the guard's 78 first),
// a command word after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/launch_plan.h"
#include "session/session_options.h"
#include "session/wrapper_error.h"

namespace harnex {

enum class WrapperMode : std::uint8_t {
  InteractiveLaunch = 0,      // no mode option
  DryRun = 1,                 // --dry-run
  ExecFixture = 2,            // --exec-fixture
  ExecFixtureJson = 3,        // --exec-fixture-json
  ReadOnlyOutputJson = 4,     // --read-only-output-json
  PersistentSessionJson = 5,  // --persistent-session-json
  PlanJson = 6,               // --plan-json
};

struct WrapperRequest {
  LaunchPlan plan;
  WrapperMode mode = WrapperMode::InteractiveLaunch;
  SessionOptions session = {};  // --keep-reading, --history-rows
};

// The informational requests, which need no command.
enum class InformationRequest : std::uint8_t {
  Help,     // --help, -h
  Version,  // --version
};

// Exit status when the help or version text cannot be written (standard
// output closed or full): the run did not do what was asked, so it is not
// reported as success; there is nowhere to print a reason.
inline constexpr std::int32_t information_write_failed_status = 70;

// What harnex reads from its own environment; absent differs from empty.
struct WrapperEnvironment {
  std::optional<std::string> active;        // BRELLIX_ACTIVE, the recursion guard
  std::optional<std::string> session_id;    // BRELLIX_SESSION_ID, passed to the child
  std::optional<std::string> agent_socket;  // BRELLIX_AGENT_SOCKET, passed to the child
};

// True for "1", "on", "yes", "true" in any ASCII case; false when absent,
// not valid UTF-8, or anything else (blanks around a word included).
bool is_recursion_guard_set(const std::optional<std::string>& value);

// "host-pty" gives posix-pty, "process-fixture" the process-fixture backend;
// matched exactly. Errors: UnknownBackend for anything else.
WrapperResult<pty_core::RuntimeBackend> parse_runtime_backend(std::string_view value);

// `--keep-reading` is taken with --persistent-session-json only, and
// `--history-rows <n>` (0 to max_history_rows, decimal digits) with it or
// the interactive launch; anything else about them (another mode, a missing
// or bad number) is UnexpectedArgument.
// Errors: RecursionGuard (before any argument is looked at),
// UnexpectedArgument, MissingBackendValue, UnknownBackend, MissingSeparator,
// MissingCommand, Launch (the plan check). The first error ends the walk.
WrapperResult<WrapperRequest> build_wrapper_request(std::vector<std::string> arguments,
                                                    const WrapperEnvironment& environment);

// Hands the plan to the mode's runner. The plan and fixture-summary and
// read-only lines go to `output_fd` with their line feed in one write; the
// persistent session gets both descriptors. Returns the exit status, or the
// runner's error with nothing written.
WrapperResult<std::int32_t> dispatch_wrapper_request(const WrapperRequest& request, int input_fd,
                                                     int output_fd);

// The informational request when `arguments` is exactly one of `--help`,
// `-h` or `--version`; nothing for every other argument list.
std::optional<InformationRequest> information_request(const std::vector<std::string>& arguments);

// The usage text printed by --help and -h, ending in a line feed.
std::string_view help_text();

// "harnex <version>" and a line feed.
std::string version_text();

// `--attach <session-id> [--detach-key ^X]` first (run_attach, which the
// recursion guard does not refuse), then the recursion guard
// (RecursionGuard, whatever the other arguments), then
// the informational request's text, then build_wrapper_request and
// dispatch_wrapper_request for everything else. The text goes to
// `output_fd`; a failed write gives information_write_failed_status.
WrapperResult<std::int32_t> run_wrapper(std::vector<std::string> arguments,
                                        const WrapperEnvironment& environment, int input_fd,
                                        int output_fd);

}  // namespace harnex
