// The wrapper's configuration, the child's environment plan and the launch
// plan every runner works from, with the plan line (--plan-json).
//
// A plan holds the command's words but never prints them: its JSON line
// carries only their number, the class of the program and fixed words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pty_core/launch_model.h"
#include "session/wrapper_error.h"

namespace harnex {

inline constexpr std::string_view brellix_active_variable = "BRELLIX_ACTIVE";
inline constexpr std::string_view brellix_session_id_variable = "BRELLIX_SESSION_ID";
inline constexpr std::string_view brellix_agent_socket_variable = "BRELLIX_AGENT_SOCKET";

struct ChildCommandPlan {
  std::uint64_t argument_count = 0;
  pty_core::TargetKind target_kind = pty_core::TargetKind::Unknown;
  friend bool operator==(const ChildCommandPlan&, const ChildCommandPlan&) = default;
};

struct ChildEnvironmentPlan {
  // Set in the child in this order; a later pair overrides an earlier one.
  std::vector<std::pair<std::string, std::string>> set;
  // Removed before anything is set; empty in every plan built here.
  std::vector<std::string> remove;
  // False would clear the inherited environment first; true in our plans.
  bool inherit_parent = true;
  friend bool operator==(const ChildEnvironmentPlan&, const ChildEnvironmentPlan&) = default;
};

// The two values the wrapper passes from its own environment to the child,
// byte for byte. Absent stays absent; present but empty is passed on empty.
struct ChildEnvironmentMetadata {
  std::optional<std::string> session_id;
  std::optional<std::string> agent_socket;
};

// Classifies a program word: "shell", "agent" or "command" (see the .cpp).
pty_core::TargetKind classify_program(std::string_view program);

struct WrapperConfig {
  std::vector<std::string> command;  // the program first; never empty when valid
  pty_core::RuntimeBackend backend = pty_core::RuntimeBackend::PosixPty;
  pty_core::LaunchMode launch_mode = pty_core::LaunchMode::ExplicitCommand;

  // Errors: MissingCommand for an empty list. Backend "posix-pty", launch
  // mode "explicit-command"; the command line then sets the chosen backend.
  static WrapperResult<WrapperConfig> explicit_command(std::vector<std::string> command);

  // (number of command words, class of the program); (0, "unknown") when
  // the command is empty.
  ChildCommandPlan child_command_plan() const;

  // BRELLIX_ACTIVE=1, then BRELLIX_SESSION_ID and BRELLIX_AGENT_SOCKET when
  // given; nothing removed; the parent's environment inherited.
  ChildEnvironmentPlan child_environment_plan_with_metadata(
      const std::optional<std::string>& session_id,
      const std::optional<std::string>& agent_socket) const;
};

struct LaunchContract {
  std::string_view component = "harnex";
  std::string_view capture_scope = "future-harnex-session";
  std::uint64_t argument_count = 0;
  pty_core::RuntimeBackend runtime_backend = pty_core::RuntimeBackend::PosixPty;
  pty_core::TargetKind target_kind = pty_core::TargetKind::Unknown;
  pty_core::LaunchMode launch_mode = pty_core::LaunchMode::ExplicitCommand;
  pty_core::RuntimeBackend requested_backend = pty_core::RuntimeBackend::PosixPty;
  bool requires_harnex_launch = true;
  bool captures_existing_processes = false;
  bool remote_control_enabled = false;
  bool launch_blocked = false;

  // One JSON object, no line feed. The two values that the contract does
  // not hold are passed in.
  std::string redacted_json(bool forwarding_only_local_terminal,
                            pty_core::LifecyclePhase lifecycle_phase) const;
};

struct LaunchPlan {
  WrapperConfig config;
  ChildEnvironmentPlan environment;
  pty_core::RuntimeLaunchPlan runtime;
  pty_core::PtySessionPlan session;
  pty_core::LifecyclePhase lifecycle_phase = pty_core::LifecyclePhase::Prepared;

  // Consumes the configuration; the metadata is what the wrapper read from
  // BRELLIX_SESSION_ID and BRELLIX_AGENT_SOCKET. Phase "prepared".
  static LaunchPlan create(WrapperConfig config, const ChildEnvironmentMetadata& metadata);

  // The plan line, without a line feed. Never holds a command word or an
  // environment value.
  std::string redacted_json() const;
};

}  // namespace harnex
