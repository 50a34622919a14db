/*
 * Decides what kind of program a command starts, then assembles the launch plan and its redacted
 * JSON line. classify_program reduces the first command word to a lower-case base name and looks
 * it up in two fixed lists. WrapperConfig turns the command into a word count, a class and the
 * child's environment additions. LaunchPlan::create gathers these with a local-only session plan,
 * and redacted_json later rebuilds a LaunchContract from the plan so that only counts, classes and
 * fixed words are printed.
 */
#include "session/launch_plan.h"

#include <algorithm>
#include <array>

#include "session/json_object.h"
#include "session/utf8.h"

namespace harnex {

using pty_core::TargetKind;

namespace {

constexpr std::array<std::string_view, 8> shell_programs = {
    "sh", "zsh", "cmd", "wsl", "bash", "fish", "pwsh", "powershell"};
constexpr std::array<std::string_view, 6> agent_programs = {
    "codex", "aider", "claude", "gemini", "opencode", "claude-code"};

// The last component of a '/'-separated path, the way path libraries name a
// file: repeated and trailing separators and "." components are ignored;
// there is none for an empty word, a root alone, "." alone, or a path that
// ends in "..".
std::optional<std::string_view> final_component(std::string_view word) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // The bound is inclusive so that the part after the last '/' is still read, even when it is
  // empty. When no '/' remains, end becomes the size and start moves past it, which stops the
  // loop. For "/usr/bin/" the parts are "", "usr", "bin" and "", giving "bin".
  while (start <= word.size()) {
    std::size_t end = word.find('/', start);
    if (end == std::string_view::npos) end = word.size();
    const std::string_view part = word.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  // Only a final ".." yields nothing; "a/../b" still gives "b".
  if (!last || *last == "..") return std::nullopt;
  return last;
}

}  // namespace

TargetKind classify_program(std::string_view program) {
  std::string name;
  // An absent or non-UTF-8 component leaves the name empty, which matches neither list and so
  // classifies as Command.
  if (const auto component = final_component(program);
      component && is_valid_utf8(*component)) {
    name = *component;
  }
  // Backslash-separated directories are stripped too. "C:\Tools\Bash.EXE" has no '/', so its whole
  // text arrives here and is cut to "Bash.EXE", then lowered to "bash.exe" and reduced to "bash",
  // a Shell.
  if (const auto cut = name.find_last_of("/\\"); cut != std::string::npos) {
    name.erase(0, cut + 1);
  }
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  constexpr std::string_view exe = ".exe";
  // Repeated suffixes are all removed, so "zsh.exe.exe" becomes "zsh". The lowering above covers
  // ASCII letters only.
  while (name.size() >= exe.size() && std::string_view(name).substr(name.size() - exe.size()) == exe) {
    name.resize(name.size() - exe.size());
  }
  const auto in = [&](const auto& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  if (in(shell_programs)) return TargetKind::Shell;
  if (in(agent_programs)) return TargetKind::Agent;
  return TargetKind::Command;
}

WrapperResult<WrapperConfig> WrapperConfig::explicit_command(std::vector<std::string> command) {
  if (command.empty()) {
    return pty_core::fail(WrapperError::plain(WrapperErrorKind::MissingCommand));
  }
  WrapperConfig config;
  config.command = std::move(command);
  return config;
}

ChildCommandPlan WrapperConfig::child_command_plan() const {
  if (command.empty()) return {0, TargetKind::Unknown};
  return {command.size(), classify_program(command.front())};
}

ChildEnvironmentPlan WrapperConfig::child_environment_plan_with_metadata(
    const std::optional<std::string>& session_id,
    const std::optional<std::string>& agent_socket) const {
  ChildEnvironmentPlan plan;
  // The active marker is always first. The two metadata values follow only when present, and a
  // present empty string is still set.
  plan.set.emplace_back(brellix_active_variable, "1");
  if (session_id) plan.set.emplace_back(brellix_session_id_variable, *session_id);
  if (agent_socket) plan.set.emplace_back(brellix_agent_socket_variable, *agent_socket);
  plan.inherit_parent = true;
  return plan;
}

std::string LaunchContract::redacted_json(bool forwarding_only_local_terminal,
                                          pty_core::LifecyclePhase lifecycle_phase) const {
  using pty_core::to_word;
  JsonObject line;
  line.text("component", component)
      .text("launchMode", to_word(launch_mode))
      .text("requestedBackend", pty_core::requested_backend_word(requested_backend))
      .text("runtimeBackend", to_word(runtime_backend))
      .text("targetKind", to_word(target_kind))
      .number("argumentCount", argument_count)
      .text("captureScope", capture_scope)
      .boolean("requiresHarnexLaunch", requires_harnex_launch)
      .boolean("capturesExistingProcesses", captures_existing_processes)
      .text("launchAvailability", to_word(launch_blocked ? pty_core::LaunchAvailability::Blocked
                                                         : pty_core::LaunchAvailability::Ready));
  // The blocker member is always written, either as a fixed word or as null, so the line keeps the
  // same members in both cases.
  if (launch_blocked) {
    line.text("launchBlocker", pty_core::launch_blocker_native_pty_pending);
  } else {
    line.null("launchBlocker");
  }
  line.boolean("remoteControlEnabled", remote_control_enabled)
      .boolean("forwardingOnlyLocalTerminal", forwarding_only_local_terminal)
      .text("lifecyclePhase", to_word(lifecycle_phase));
  return line.str();
}

LaunchPlan LaunchPlan::create(WrapperConfig config, const ChildEnvironmentMetadata& metadata) {
  LaunchPlan plan;
  plan.environment =
      config.child_environment_plan_with_metadata(metadata.session_id, metadata.agent_socket);
  plan.session = pty_core::PtySessionPlan::local_only(std::nullopt);
  const ChildCommandPlan command_plan = config.child_command_plan();
  // The runtime plan carries its own copy of the session plan.
  plan.runtime.session = plan.session;
  plan.runtime.plan_revision = pty_core::runtime_launch_plan_revision;
  plan.runtime.argument_count = command_plan.argument_count;
  plan.runtime.target_kind = command_plan.target_kind;
  // This move comes last because every value above is read from config, which must not be used
  // after the move.
  plan.config = std::move(config);
  plan.lifecycle_phase = pty_core::LifecyclePhase::Prepared;
  return plan;
}

std::string LaunchPlan::redacted_json() const {
  const ChildCommandPlan command_plan = config.child_command_plan();
  LaunchContract contract;
  contract.argument_count = command_plan.argument_count;
  contract.runtime_backend = config.backend;
  contract.requested_backend = config.backend;
  contract.target_kind = command_plan.target_kind;
  contract.launch_mode = config.launch_mode;
  contract.requires_harnex_launch = true;
  contract.captures_existing_processes = false;
  contract.remote_control_enabled = session.remote_control_enabled;
  // Plans built here are never reported as blocked, so launchBlocker prints null.
  contract.launch_blocked = false;
  // This is true only when the session has no remote peer and forwards exactly as a local-only
  // plan does.
  const bool forwarding_only_local_terminal =
      !session.has_remote_peer() &&
      session.forwarding == pty_core::ForwardingPlan::local_only();
  return contract.redacted_json(forwarding_only_local_terminal, lifecycle_phase);
}

}  // namespace harnex
