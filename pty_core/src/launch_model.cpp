// Word lists and launch records. Every printed word of the launch model is
// spelled once, here.
#include "pty_core/launch_model.h"

#include <algorithm>

namespace pty_core {

std::string_view to_word(RuntimeBackend backend) {
  switch (backend) {
    case RuntimeBackend::ProcessFixture: return "process-fixture";
    case RuntimeBackend::PosixPty: return "posix-pty";
    case RuntimeBackend::PosixPtyPending: return "posix-pty-pending";
    case RuntimeBackend::WindowsConpty: return "windows-conpty";
    case RuntimeBackend::WindowsConptyPending: return "windows-conpty-pending";
  }
  return "posix-pty";  // unreachable: every enumerator is handled above
}

std::string_view to_word(TargetKind kind) {
  switch (kind) {
    case TargetKind::Shell: return "shell";
    case TargetKind::Agent: return "agent";
    case TargetKind::Command: return "command";
    case TargetKind::Unknown: return "unknown";
  }
  // Reached only by a value outside the four enumerators, which can arrive only through a cast. It
  // prints the same word as Unknown.
  return "unknown";
}

std::string_view to_word(LaunchMode mode) {
  switch (mode) {
    case LaunchMode::ExplicitCommand: return "explicit-command";
    case LaunchMode::TerminalProfile: return "terminal-profile";
    case LaunchMode::ShellHook: return "shell-hook";
  }
  return "explicit-command";
}

std::string_view to_word(LifecyclePhase phase) {
  switch (phase) {
    case LifecyclePhase::Prepared: return "prepared";
    case LifecyclePhase::EnvironmentPlanned: return "environment-planned";
    case LifecyclePhase::PtyReady: return "pty-ready";
    case LifecyclePhase::ChildRunning: return "child-running";
    case LifecyclePhase::Forwarding: return "forwarding";
    case LifecyclePhase::Exited: return "exited";
  }
  return "prepared";
}

std::string_view to_word(LaunchAvailability availability) {
  switch (availability) {
    case LaunchAvailability::Ready: return "ready";
    case LaunchAvailability::Blocked: return "blocked";
  }
  return "blocked";
}

std::string_view to_word(LaunchErrorKind kind) {
  switch (kind) {
    case LaunchErrorKind::InvalidCommand: return "invalid-command";
    case LaunchErrorKind::InvalidPtySize: return "invalid-pty-size";
    case LaunchErrorKind::Lifecycle: return "lifecycle";
    case LaunchErrorKind::PlatformUnavailable: return "platform-unavailable";
    case LaunchErrorKind::PermissionDenied: return "permission-denied";
    case LaunchErrorKind::SpawnFailed: return "spawn-failed";
  }
  return "invalid-command";
}

std::string_view to_word(RuntimeErrorKind kind) {
  switch (kind) {
    case RuntimeErrorKind::BackendUnavailable: return "backend-unavailable";
    case RuntimeErrorKind::InvalidLaunchPlan: return "invalid-launch-plan";
    case RuntimeErrorKind::Lifecycle: return "lifecycle";
    case RuntimeErrorKind::NotImplemented: return "not-implemented";
    case RuntimeErrorKind::PermissionDenied: return "permission-denied";
    case RuntimeErrorKind::SpawnFailed: return "spawn-failed";
    case RuntimeErrorKind::UnsupportedCapability: return "unsupported-capability";
  }
  return "backend-unavailable";
}

// Only ProcessFixture gives "process-fixture". Every other backend, pending or not, POSIX or
// Windows, gives "host-pty", so this word alone cannot tell those backends apart.
std::string_view requested_backend_word(RuntimeBackend backend) {
  return backend == RuntimeBackend::ProcessFixture ? requested_backend_process_fixture
                                                   : requested_backend_host_pty;
}

ForwardingPlan ForwardingPlan::local_only() {
  return ForwardingPlan{{ForwardingEndpoint::LocalTerminal, ForwardingEndpoint::LocalController}};
}

// local_terminal_attached defaults to false and is switched on here; the other flags are set to
// their default values explicitly. For example, local_only(PtySize{100, 30}) keeps 100x30, and
// nullopt leaves the size absent.
PtySessionPlan PtySessionPlan::local_only(std::optional<PtySize> size) {
  PtySessionPlan plan;
  plan.forwarding = ForwardingPlan::local_only();
  plan.stages = {SessionStage::Plan, SessionStage::Environment, SessionStage::Spawn};
  plan.recording_enabled = false;
  plan.size = size;
  plan.local_terminal_attached = true;
  plan.remote_control_enabled = false;
  plan.shared_with_other_users = false;
  return plan;
}

// Looks for either remote code anywhere in the list. An empty list, or one holding only the local
// codes 0 and 1, gives false.
bool PtySessionPlan::has_remote_peer() const {
  const auto& e = forwarding.endpoints;
  return std::find(e.begin(), e.end(), ForwardingEndpoint::RemoteRelayPeer) != e.end() ||
         std::find(e.begin(), e.end(), ForwardingEndpoint::RemotePeer) != e.end();
}

// Lists five capabilities, leaving out PlainProcess (1) and RemoteRelay (3).
RuntimeBackendProfile RuntimeBackendProfile::posix_pty() {
  return RuntimeBackendProfile{
      {RuntimeCapability::Baseline, RuntimeCapability::TerminalResize,
       RuntimeCapability::OutputFrames, RuntimeCapability::InputWrite,
       RuntimeCapability::ExitObservation},
      RuntimeBackend::PosixPty};
}

RuntimeBackendProfile ProcessFixtureRuntime::profile() const {
  return RuntimeBackendProfile{{RuntimeCapability::Baseline, RuntimeCapability::PlainProcess},
                               RuntimeBackend::ProcessFixture};
}

// For example, operation "launch-plan" with InvalidPtySize renders "launch-plan failed:
// invalid-pty-size".
std::string RedactedLaunchError::render() const {
  std::string text(operation);
  text += " failed: ";
  text += to_word(kind);
  return text;
}

// For example, "runtime-launch" with Lifecycle on PosixPtyPending renders "runtime-launch failed
// on posix-pty-pending: lifecycle".
std::string RedactedRuntimeError::render() const {
  std::string text(operation);
  text += " failed on ";
  text += to_word(backend);
  text += ": ";
  text += to_word(kind);
  return text;
}

Result<RuntimeLaunchContract, RedactedRuntimeError> RuntimeLaunchContract::from_plan(
    const RuntimeBackendProfile& profile, const RuntimeLaunchPlan& plan) {
  // Every refusal carries the fixed "runtime-contract" operation and the profile's backend. The
  // plan holds no backend of its own.
  const auto refuse = [&](RuntimeErrorKind kind) {
    return fail(RedactedRuntimeError{runtime_contract_operation, kind, profile.backend});
  };
  // The argument count is checked first. A plan with zero arguments is refused as
  // invalid-launch-plan even when the profile also lacks the baseline.
  if (plan.argument_count == 0) return refuse(RuntimeErrorKind::InvalidLaunchPlan);
  // An absent size passes. A present size needs both dimensions nonzero, so 80x0 and 0x24 are both
  // refused.
  if (const auto& size = plan.session.size; size && (size->cols == 0 || size->rows == 0)) {
    return refuse(RuntimeErrorKind::InvalidLaunchPlan);
  }
  const auto& caps = profile.capabilities;
  // Baseline may sit anywhere in the list. No other capability is checked here.
  if (std::find(caps.begin(), caps.end(), RuntimeCapability::Baseline) == caps.end()) {
    return refuse(RuntimeErrorKind::UnsupportedCapability);
  }
  RuntimeLaunchContract contract;
  contract.session = plan.session;
  contract.capabilities = caps;
  contract.argument_count = plan.argument_count;
  contract.target_kind = plan.target_kind;
  // The size is stored twice: inside the copied session and in its own field. Both come from the
  // plan's session, so they always match.
  contract.size = plan.session.size;
  contract.backend = profile.backend;
  return contract;
}

}  // namespace pty_core
