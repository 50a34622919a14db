// Launch model: the word lists every report prints, and the small records
// that describe how a child is launched and what a runtime backend offers.
//
// Platform-neutral and behaviour-free apart from constructors, one query,
// the contract check and the renderings of the two redacted error records.
// Nothing here prints, and no record holds a command word, a path, an
// environment value or terminal bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pty_core/result.h"

namespace pty_core {

// Each enumeration is one byte; the enumerator's position is its code.
enum class RuntimeBackend : std::uint8_t {
  ProcessFixture,
  PosixPty,
  PosixPtyPending,
  WindowsConpty,
  WindowsConptyPending,
};

enum class TargetKind : std::uint8_t { Shell, Agent, Command, Unknown };

enum class LaunchMode : std::uint8_t { ExplicitCommand, TerminalProfile, ShellHook };

enum class LifecyclePhase : std::uint8_t {
  Prepared,
  EnvironmentPlanned,
  PtyReady,
  ChildRunning,
  Forwarding,
  Exited,
};

enum class LaunchAvailability : std::uint8_t { Ready, Blocked };

enum class LaunchErrorKind : std::uint8_t {
  InvalidCommand,
  InvalidPtySize,
  Lifecycle,
  PlatformUnavailable,
  PermissionDenied,
  SpawnFailed,
};

enum class RuntimeErrorKind : std::uint8_t {
  BackendUnavailable,
  InvalidLaunchPlan,
  Lifecycle,
  NotImplemented,
  PermissionDenied,
  SpawnFailed,
  UnsupportedCapability,
};

std::string_view to_word(RuntimeBackend backend);          // "process-fixture", ...
std::string_view to_word(TargetKind kind);                 // "shell", ...
std::string_view to_word(LaunchMode mode);                 // "explicit-command", ...
std::string_view to_word(LifecyclePhase phase);            // "prepared", ...
std::string_view to_word(LaunchAvailability availability); // "ready", "blocked"
std::string_view to_word(LaunchErrorKind kind);            // "invalid-command", ...
std::string_view to_word(RuntimeErrorKind kind);           // "backend-unavailable", ...

// The words a user types after --backend and that contracts echo as the
// requested backend: "process-fixture" for the process-fixture backend,
// "host-pty" for every other backend.
inline constexpr std::string_view requested_backend_host_pty = "host-pty";
inline constexpr std::string_view requested_backend_process_fixture = "process-fixture";
std::string_view requested_backend_word(RuntimeBackend backend);

// The one word that names why a launch is blocked.
inline constexpr std::string_view launch_blocker_native_pty_pending =
    "native-pty-backend-pending";

// Capability codes a backend profile lists. Only the baseline is ever
// checked (every launchable backend must list it); the others are carried
// and copied for whoever reads a profile.
enum class RuntimeCapability : std::uint8_t {
  Baseline = 0,         // can start the planned child at all
  PlainProcess = 1,     // child runs without a terminal
  TerminalResize = 2,   // window size can change while running
  RemoteRelay = 3,      // reserved: no backend of ours lists it
  OutputFrames = 4,     // output arrives as numbered frames
  InputWrite = 5,       // bytes can be written to the child
  ExitObservation = 6,  // the child's exit can be polled
};

// Where a session's output may go. 0 and 1 are local; 2 and 3 are remote.
enum class ForwardingEndpoint : std::uint8_t {
  LocalTerminal = 0,
  LocalController = 1,
  RemotePeer = 2,
  RemoteRelayPeer = 3,
};

// Steps a session plan goes through before the child runs.
enum class SessionStage : std::uint8_t {
  Plan = 0,
  Environment = 1,
  Spawn = 2,
};

struct PtySize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const PtySize&, const PtySize&) = default;
};

struct ForwardingPlan {
  std::vector<ForwardingEndpoint> endpoints;

  // Endpoints [LocalTerminal, LocalController].
  static ForwardingPlan local_only();
  friend bool operator==(const ForwardingPlan&, const ForwardingPlan&) = default;
};

struct PtySessionPlan {
  ForwardingPlan forwarding;
  std::vector<SessionStage> stages;
  // Whether the session's output would be kept after it ends; no plan built
  // by this system records anything.
  bool recording_enabled = false;
  std::optional<PtySize> size;
  // Whether the user's own terminal shows the session.
  bool local_terminal_attached = false;
  bool remote_control_enabled = false;
  // Whether the session may be shared with another user; never in our plans.
  bool shared_with_other_users = false;

  // Forwarding [0, 1], stages [0, 1, 2], the given size, attached to the
  // local terminal, no recording, no remote control, no sharing.
  static PtySessionPlan local_only(std::optional<PtySize> size);
  // True when the forwarding endpoints hold a remote peer (code 2 or 3).
  bool has_remote_peer() const;
  friend bool operator==(const PtySessionPlan&, const PtySessionPlan&) = default;
};

// The revision of the launch-plan layout that the wrapper fills in; carried
// for readers of the plan, checked by nobody.
inline constexpr std::uint64_t runtime_launch_plan_revision = 2;

struct RuntimeLaunchPlan {
  PtySessionPlan session;
  std::uint64_t plan_revision = runtime_launch_plan_revision;
  std::uint64_t argument_count = 0;  // command words, the program included
  TargetKind target_kind = TargetKind::Unknown;
};

struct RuntimeBackendProfile {
  std::vector<RuntimeCapability> capabilities;
  RuntimeBackend backend = RuntimeBackend::PosixPty;

  // Capabilities [0, 2, 4, 5, 6], backend "posix-pty".
  static RuntimeBackendProfile posix_pty();
};

class PtyRuntimeBackend {
 public:
  virtual ~PtyRuntimeBackend() = default;
  virtual RuntimeBackendProfile profile() const = 0;
};

class ProcessFixtureRuntime final : public PtyRuntimeBackend {
 public:
  // Capabilities [0, 1], backend "process-fixture".
  RuntimeBackendProfile profile() const override;
};

// A launch failure made only of static words; safe to print anywhere.
struct RedactedLaunchError {
  std::string_view operation;  // e.g. "launch-plan"
  LaunchErrorKind kind = LaunchErrorKind::InvalidCommand;

  // "<operation> failed: <kind>"
  std::string render() const;
  friend bool operator==(const RedactedLaunchError&, const RedactedLaunchError&) = default;
};

// A runtime failure made only of static words; safe to print anywhere.
struct RedactedRuntimeError {
  std::string_view operation;  // "runtime-contract" or "runtime-launch"
  RuntimeErrorKind kind = RuntimeErrorKind::BackendUnavailable;
  RuntimeBackend backend = RuntimeBackend::PosixPty;

  // "<operation> failed on <backend>: <kind>"
  std::string render() const;
  friend bool operator==(const RedactedRuntimeError&, const RedactedRuntimeError&) = default;
};

inline constexpr std::string_view runtime_contract_operation = "runtime-contract";
inline constexpr std::string_view runtime_launch_operation = "runtime-launch";
inline constexpr std::string_view launch_plan_operation = "launch-plan";

struct RuntimeLaunchContract {
  PtySessionPlan session;
  std::vector<RuntimeCapability> capabilities;
  std::uint64_t argument_count = 0;
  TargetKind target_kind = TargetKind::Unknown;
  std::optional<PtySize> size;
  RuntimeBackend backend = RuntimeBackend::PosixPty;

  // Checks, in order, stopping at the first failure (operation
  // "runtime-contract", the profile's backend): an argument count of 0 and
  // a present size with 0 columns or rows give "invalid-launch-plan"; a
  // profile without the baseline capability gives "unsupported-capability".
  // Both inputs are only read; the contract owns its copies.
  static Result<RuntimeLaunchContract, RedactedRuntimeError> from_plan(
      const RuntimeBackendProfile& profile, const RuntimeLaunchPlan& plan);
};

}  // namespace pty_core
