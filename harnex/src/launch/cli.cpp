/*
 * Turns an argument list and an environment snapshot into one run and its exit status. run_wrapper
 * tries an attach request first, then refuses any other list while the recursion guard is set,
 * then answers a sole --help, -h or --version, and only then hands the list to
 * build_wrapper_request. build_wrapper_request scans options left to right, with the last mode
 * option winning and every word after the first "--" taken as the command. It then checks each
 * session option against the chosen mode and checks the resulting plan. dispatch_wrapper_request
 * maps the mode to its runner and writes any JSON line to output_fd.
 */
#include "launch/cli.h"

#include <unistd.h>

#include "channels/attach_client.h"
#include "launch/fixture_run.h"
#include "channels/persistent_session.h"
#include "pty_posix/fd_io.h"
#include "launch/read_only_output.h"
#include "launch/selected_runtime.h"
#include "session/input_lease.h"
#include "session/utf8.h"
#include "version.h"
#include "channels/visible_control.h"

namespace harnex {
namespace {

using pty_core::fail;
using pty_core::RuntimeBackend;

WrapperError error_of(WrapperErrorKind kind) { return WrapperError::plain(kind); }

// Returned unchanged by help_text and written whole by run_wrapper when --help or -h is the only
// argument.
constexpr std::string_view usage_text =
    "usage: harnex [<mode>] [--backend <backend>] -- <command> [<argument>...]\n"
    "       harnex --help | -h | --version\n"
    "\n"
    "Runs <command> under supervision, in a pseudo-terminal unless a fixture\n"
    "mode is chosen. The last mode option given wins:\n"
    "  (no mode)                    interactive launch in this terminal; with\n"
    "                               BRELLIX_VISIBLE_CONTROL=1 and a session id in\n"
    "                               BRELLIX_VISIBLE_SESSION_ID, also driven over\n"
    "                               /tmp/brellix-visible-<id>.sock\n"
    "  --dry-run                    build and check the launch plan, print nothing\n"
    "  --plan-json                  print the launch plan as one JSON line\n"
    "  --exec-fixture               run as a plain child with its streams on the\n"
    "                               null device, exit with its status\n"
    "  --exec-fixture-json          the same, and print a one-line JSON summary\n"
    "  --read-only-output-json      run to completion, print up to 16384 bytes of\n"
    "                               its output base64url-encoded in one JSON line\n"
    "  --persistent-session-json    serve POLL, INPUT, RESIZE and CLOSE request\n"
    "                               lines on stdin, answer with JSON event lines\n"
    "  --backend host-pty|process-fixture\n"
    "                               runtime backend (default host-pty)\n"
    "  --help, -h                   print this text (only as the sole argument)\n"
    "  --version                    print the version (only as the sole argument)\n"
    "\n"
    "Exit status: the command's own status when harnex runs it to its end; 0 for\n"
    "--dry-run, --plan-json and --persistent-session-json; 64 usage error, 69\n"
    "runtime unavailable, 70 internal failure, 78 BRELLIX_ACTIVE is set\n"
    "(recursive launch refused). Nothing is sent over a network. See harnex(1).\n";


// 0 to max_history_rows in plain decimal digits (leading zeros allowed, at
// most 9 digits); nothing otherwise.
// Plain decimal digits (leading zeros allowed, no sign) up to `most`.
std::optional<std::size_t> parse_count(std::string_view word, std::size_t most) {
  // The 9-digit cap keeps value below 10^9, so the running value * 10 + digit cannot overflow even
  // a 32-bit size_t. An empty word is rejected, so "" never reads as 0.
  if (word.empty() || word.size() > 9) return std::nullopt;
  std::size_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    // Example: "0042" gives 0, 0, 4, 42. With most = 100 it yields 42, while "101" is accepted
    // digit by digit and then refused below.
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (value > most) return std::nullopt;
  return value;
}

std::optional<std::size_t> parse_history_rows(std::string_view word) {
  return parse_count(word, max_history_rows);
}

// "<columns>x<rows>" within the limits a RESIZE takes.
std::optional<pty_core::PtySize> parse_start_size(std::string_view word) {
  // Splits at the first 'x': "80x24" gives columns "80" and rows "24". "80x24x1" fails, because
  // the rows part "24x1" holds a non-digit.
  const std::size_t x = word.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto columns = parse_count(word.substr(0, x), max_start_columns);
  const auto rows = parse_count(word.substr(x + 1), max_start_rows);
  // The upper limits are enforced inside parse_count and the lower limits here, so both sides must
  // pass before a size is built.
  if (!columns || !rows || *columns < min_start_columns || *rows < min_start_rows) return std::nullopt;
  return pty_core::PtySize{static_cast<std::uint16_t>(*columns), static_cast<std::uint16_t>(*rows)};
}

// 0 to max_typing_window in plain decimal digits; nothing otherwise.
std::optional<std::chrono::milliseconds> parse_typing_window(std::string_view word) {
  // Zero is accepted, and it yields a zero-length window.
  const auto value = parse_count(word, static_cast<std::size_t>(max_typing_window.count()));
  if (!value) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(*value));
}

// Writes one whole line. A failure is not reported: the line has no other
// way out, and the exit status still tells the run's outcome.
void write_line(int fd, const std::string& line) {
  // The result of write_fully is cast to void on purpose.
  static_cast<void>(pty_posix::write_fully(fd, line));
}

}  // namespace

bool is_recursion_guard_set(const std::optional<std::string>& value) {
  // A value that is absent or not valid UTF-8 counts as unset rather than as an error.
  if (!value || !is_valid_utf8(*value)) return false;
  std::string lowered = *value;
  for (char& c : lowered) {
    // Only ASCII letters are folded, so "TRUE", "Yes" and "On" all set the guard, while "0", "no"
    // and "" do not.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
}

WrapperResult<RuntimeBackend> parse_runtime_backend(std::string_view value) {
  // Names must match exactly, so case variants or a trailing space yield UnknownBackend.
  if (value == pty_core::requested_backend_host_pty) return RuntimeBackend::PosixPty;
  if (value == pty_core::requested_backend_process_fixture) return RuntimeBackend::ProcessFixture;
  return fail(error_of(WrapperErrorKind::UnknownBackend));
}

WrapperResult<WrapperRequest> build_wrapper_request(std::vector<std::string> arguments,
                                                    const WrapperEnvironment& environment) {
  // Checked here as well as in run_wrapper, so a caller that builds a request directly still gets
  // RecursionGuard.
  if (is_recursion_guard_set(environment.active)) {
    return fail(error_of(WrapperErrorKind::RecursionGuard));
  }
  // Defaults that stand when no option changes them: an interactive launch on the host pty
  // backend.
  WrapperMode mode = WrapperMode::InteractiveLaunch;
  RuntimeBackend backend = RuntimeBackend::PosixPty;
  std::vector<std::string> command;
  bool separator_seen = false;
  SessionOptions session;
  bool history_rows_given = false;
  bool record_input = false;
  std::optional<pty_core::PtySize> start_size;
  bool typing_window_given = false;

  // arguments is taken by value so option values and command words can be moved out of it instead
  // of copied.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    // Words after the first "--" are copied verbatim, option-like words included. For example,
    // "--dry-run -- ls --dry-run" runs ls with the argument "--dry-run".
    if (arg == "--") {
      separator_seen = true;
      for (std::size_t j = i + 1; j < arguments.size(); ++j) {
        command.push_back(std::move(arguments[j]));
      }
      break;
    }
    if (arg == "--dry-run") {
      mode = WrapperMode::DryRun;
    } else if (arg == "--plan-json") {
      mode = WrapperMode::PlanJson;
    } else if (arg == "--read-only-output-json") {
      mode = WrapperMode::ReadOnlyOutputJson;
    } else if (arg == "--persistent-session-json") {
      mode = WrapperMode::PersistentSessionJson;
    } else if (arg == "--exec-fixture") {
      mode = WrapperMode::ExecFixture;
      // The fixture modes also set the backend, but a later --backend overrides it. "--backend
      // host-pty --exec-fixture" ends with ProcessFixture, and "--exec-fixture --backend host-pty"
      // ends with PosixPty.
      backend = RuntimeBackend::ProcessFixture;
    } else if (arg == "--exec-fixture-json") {
      mode = WrapperMode::ExecFixtureJson;
      backend = RuntimeBackend::ProcessFixture;
    } else if (arg == "--record") {
      if (i + 1 == arguments.size()) return fail(error_of(WrapperErrorKind::UnexpectedArgument));
      // The input flag stays false here and is filled in after the loop, because --record-input
      // may come before or after --record.
      session.record = RecordRequest{std::move(arguments[++i]), false};
    } else if (arg == "--record-input") {
      record_input = true;
    } else if (arg == "--backend") {
      if (i + 1 == arguments.size()) return fail(error_of(WrapperErrorKind::MissingBackendValue));
      ASSIGN_OR_RETURN(backend, parse_runtime_backend(arguments[++i]));
    } else if (arg == "--keep-reading") {
      session.keep_reading = true;
    } else if (arg == "--share") {
      // The next word is only peeked at, so an invalid id is refused without being consumed.
      if (i + 1 == arguments.size() || !is_bindable_control_session_id(arguments[i + 1])) {
        return fail(error_of(WrapperErrorKind::UnexpectedArgument));
      }
      session.share = std::move(arguments[++i]);
    } else if (arg == "--size") {
      // i advances only when a value word exists. A trailing --size leaves start_size empty and
      // falls into the error.
      start_size = i + 1 < arguments.size() ? parse_start_size(arguments[++i]) : std::nullopt;
      if (!start_size) return fail(error_of(WrapperErrorKind::UnexpectedArgument));
    } else if (arg == "--typing-window") {
      const auto ms = i + 1 < arguments.size() ? parse_typing_window(arguments[++i]) : std::nullopt;
      if (!ms) return fail(error_of(WrapperErrorKind::UnexpectedArgument));
      session.typing_window = *ms;
      typing_window_given = true;
    } else if (arg == "--history-rows") {
      const auto rows = i + 1 < arguments.size() ? parse_history_rows(arguments[++i]) : std::nullopt;
      if (!rows) return fail(error_of(WrapperErrorKind::UnexpectedArgument));
      session.history_rows = *rows;
      history_rows_given = true;
    } else {
      return fail(error_of(WrapperErrorKind::UnexpectedArgument));
    }
  }
  // The session options apply to the modes that run a live session.
  if ((session.keep_reading || start_size || session.share) &&
      mode != WrapperMode::PersistentSessionJson) {
    return fail(error_of(WrapperErrorKind::UnexpectedArgument));
  }
  if (history_rows_given && mode != WrapperMode::PersistentSessionJson &&
      mode != WrapperMode::InteractiveLaunch) {
    return fail(error_of(WrapperErrorKind::UnexpectedArgument));
  }
  if (typing_window_given && mode != WrapperMode::InteractiveLaunch && !session.share) {
    return fail(error_of(WrapperErrorKind::UnexpectedArgument));
  }
  // --record-input without --record is refused, and so is --record in any mode except a persistent
  // session or an interactive launch.
  if ((record_input && !session.record) ||
      (session.record && mode != WrapperMode::PersistentSessionJson &&
       mode != WrapperMode::InteractiveLaunch)) {
    return fail(error_of(WrapperErrorKind::UnexpectedArgument));
  }
  if (session.record) session.record->input = record_input;
  // Separator and command errors come only after every option check. So "harnex" alone gives
  // MissingSeparator, "harnex --" gives MissingCommand, and "harnex ls" already failed in the loop
  // with UnexpectedArgument.
  if (!separator_seen) return fail(error_of(WrapperErrorKind::MissingSeparator));
  if (command.empty()) return fail(error_of(WrapperErrorKind::MissingCommand));

  // explicit_command can still refuse the command, and its error is passed through unchanged.
  ASSIGN_OR_RETURN(WrapperConfig config, WrapperConfig::explicit_command(std::move(command)));
  config.backend = backend;
  WrapperRequest request{
      LaunchPlan::create(std::move(config),
                         ChildEnvironmentMetadata{environment.session_id, environment.agent_socket}),
      mode, session};
  // --size: the hidden terminal starts at that size (the launches follow
  // the person's window instead).
  if (start_size) request.plan.session.size = start_size;

  // The plan check. Neither case can arise from a command line (the command
  // is never empty and a planned size is within the limits); it guards plans built by
  // other means before they reach a runner.
  const LaunchPlan& plan = request.plan;
  // Both checks are reported as launch errors tagged with the launch_plan_operation, not as
  // argument errors.
  if (plan.runtime.argument_count == 0) {
    return fail(WrapperError::launch(pty_core::RedactedLaunchError{
        pty_core::launch_plan_operation, pty_core::LaunchErrorKind::InvalidCommand}));
  }
  if (plan.session.size && (plan.session.size->cols == 0 || plan.session.size->rows == 0)) {
    return fail(WrapperError::launch(pty_core::RedactedLaunchError{
        pty_core::launch_plan_operation, pty_core::LaunchErrorKind::InvalidPtySize}));
  }
  return request;
}

WrapperResult<std::int32_t> dispatch_wrapper_request(const WrapperRequest& request, int input_fd,
                                                     int output_fd) {
  const LaunchPlan& plan = request.plan;
  // The plan has already passed build_wrapper_request's checks, so DryRun has nothing left to do
  // and returns 0.
  switch (request.mode) {
    case WrapperMode::InteractiveLaunch:
      return launch_selected_runtime(plan, request.session);
    case WrapperMode::DryRun:
      return 0;
    case WrapperMode::ExecFixture: {
      ASSIGN_OR_RETURN(const FixtureExecutionSummary summary, execute_fixture_child(plan));
      return summary.child_exit_code;
    }
    case WrapperMode::ExecFixtureJson: {
      ASSIGN_OR_RETURN(const FixtureExecutionSummary summary, execute_fixture_child(plan));
      // The summary line is written before the child's status is returned. A failed write does not
      // change that status.
      write_line(output_fd, summary.redacted_json() + "\n");
      return summary.child_exit_code;
    }
    case WrapperMode::ReadOnlyOutputJson: {
      ASSIGN_OR_RETURN(const ReadOnlyOutputSummary summary,
                       read_only_output_selected_runtime(plan));
      write_line(output_fd, summary.json() + "\n");
      return summary.child_exit_code;
    }
    case WrapperMode::PersistentSessionJson:
      return run_persistent_session_json(plan, input_fd, output_fd, request.session);
    case WrapperMode::PlanJson:
      write_line(output_fd, plan.redacted_json() + "\n");
      return 0;
  }
  // Reached only for a mode value outside the enumerators listed above.
  return fail(error_of(WrapperErrorKind::UnexpectedArgument));  // unreachable
}

std::optional<InformationRequest> information_request(const std::vector<std::string>& arguments) {
  // Only a one-word list qualifies. "--help --version" returns nothing here and is later refused
  // by build_wrapper_request as UnexpectedArgument.
  if (arguments.size() != 1) return std::nullopt;
  const std::string& arg = arguments.front();
  if (arg == "--help" || arg == "-h") return InformationRequest::Help;
  if (arg == "--version") return InformationRequest::Version;
  return std::nullopt;
}

std::string_view help_text() { return usage_text; }

std::string version_text() {
  // Example: the result is "harnex " followed by program_version and a line feed.
  std::string text = "harnex ";
  text.append(program_version);
  text.push_back('\n');
  return text;
}

WrapperResult<std::int32_t> run_wrapper(std::vector<std::string> arguments,
                                        const WrapperEnvironment& environment, int input_fd,
                                        int output_fd) {
  // Attaching draws another session's screen: no recursion, so it is the
  // one argument list the guard lets through.
  if (auto attach = attach_request(arguments)) {
    // The outer optional is empty when the list is not an attach request; when it is set, the
    // inner result carries either the parsed request or a parse error, and that error is returned
    // as is. The error stream is passed as the third descriptor.
    if (!*attach) return fail(attach->error());
    return run_attach(**attach, input_fd, output_fd, STDERR_FILENO);
  }
  // The recursion guard comes first, as for every other argument list:
  // inside a harnex session not even --help is looked at.
  if (is_recursion_guard_set(environment.active)) {
    return fail(error_of(WrapperErrorKind::RecursionGuard));
  }
  if (const auto information = information_request(arguments)) {
    const bool written = *information == InformationRequest::Help
                             ? pty_posix::write_fully(output_fd, help_text())
                             : pty_posix::write_fully(output_fd, version_text());
    // A failed write gives information_write_failed_status instead of an error result, so
    // information output never goes through the error path.
    return written ? 0 : information_write_failed_status;
  }
  ASSIGN_OR_RETURN(const WrapperRequest request,
                   build_wrapper_request(std::move(arguments), environment));
  return dispatch_wrapper_request(request, input_fd, output_fd);
}

}  // namespace harnex
