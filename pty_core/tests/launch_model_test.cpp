/*
 * Pins the launch model's exact behaviour: every printed word, the requested-backend mapping, both
 * error renderings, the local-only plan and profile defaults, remote-peer detection, and the order
 * of the contract checks. The table-driven tests give endpoints and capabilities as raw byte codes
 * and cast them to the enumerations, so each case reads as the codes the header documents.
 */
#include "pty_core/launch_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pty_core {
namespace {

// Each enumerator's word is checked one by one, so changing any spelling that reports print fails
// here.
TEST(LaunchModelWords, EveryWordOfEveryList) {
  EXPECT_EQ(to_word(RuntimeBackend::ProcessFixture), "process-fixture");
  EXPECT_EQ(to_word(RuntimeBackend::PosixPty), "posix-pty");
  EXPECT_EQ(to_word(RuntimeBackend::PosixPtyPending), "posix-pty-pending");
  EXPECT_EQ(to_word(RuntimeBackend::WindowsConpty), "windows-conpty");
  EXPECT_EQ(to_word(RuntimeBackend::WindowsConptyPending), "windows-conpty-pending");
  EXPECT_EQ(to_word(TargetKind::Shell), "shell");
  EXPECT_EQ(to_word(TargetKind::Agent), "agent");
  EXPECT_EQ(to_word(TargetKind::Command), "command");
  EXPECT_EQ(to_word(TargetKind::Unknown), "unknown");
  EXPECT_EQ(to_word(LaunchMode::ExplicitCommand), "explicit-command");
  EXPECT_EQ(to_word(LaunchMode::TerminalProfile), "terminal-profile");
  EXPECT_EQ(to_word(LaunchMode::ShellHook), "shell-hook");
  EXPECT_EQ(to_word(LifecyclePhase::Prepared), "prepared");
  EXPECT_EQ(to_word(LifecyclePhase::EnvironmentPlanned), "environment-planned");
  EXPECT_EQ(to_word(LifecyclePhase::PtyReady), "pty-ready");
  EXPECT_EQ(to_word(LifecyclePhase::ChildRunning), "child-running");
  EXPECT_EQ(to_word(LifecyclePhase::Forwarding), "forwarding");
  EXPECT_EQ(to_word(LifecyclePhase::Exited), "exited");
  EXPECT_EQ(to_word(LaunchAvailability::Ready), "ready");
  EXPECT_EQ(to_word(LaunchAvailability::Blocked), "blocked");
  EXPECT_EQ(to_word(LaunchErrorKind::InvalidCommand), "invalid-command");
  EXPECT_EQ(to_word(LaunchErrorKind::InvalidPtySize), "invalid-pty-size");
  EXPECT_EQ(to_word(LaunchErrorKind::Lifecycle), "lifecycle");
  EXPECT_EQ(to_word(LaunchErrorKind::PlatformUnavailable), "platform-unavailable");
  EXPECT_EQ(to_word(LaunchErrorKind::PermissionDenied), "permission-denied");
  EXPECT_EQ(to_word(LaunchErrorKind::SpawnFailed), "spawn-failed");
  EXPECT_EQ(to_word(RuntimeErrorKind::BackendUnavailable), "backend-unavailable");
  EXPECT_EQ(to_word(RuntimeErrorKind::InvalidLaunchPlan), "invalid-launch-plan");
  EXPECT_EQ(to_word(RuntimeErrorKind::Lifecycle), "lifecycle");
  EXPECT_EQ(to_word(RuntimeErrorKind::NotImplemented), "not-implemented");
  EXPECT_EQ(to_word(RuntimeErrorKind::PermissionDenied), "permission-denied");
  EXPECT_EQ(to_word(RuntimeErrorKind::SpawnFailed), "spawn-failed");
  EXPECT_EQ(to_word(RuntimeErrorKind::UnsupportedCapability), "unsupported-capability");
}

// Both pending backends also give "host-pty". The word depends only on whether the backend is
// ProcessFixture.
TEST(LaunchModelWords, RequestedBackendIsProcessFixtureOnlyForBackendZero) {
  EXPECT_EQ(requested_backend_word(RuntimeBackend::ProcessFixture), "process-fixture");
  EXPECT_EQ(requested_backend_word(RuntimeBackend::PosixPty), "host-pty");
  EXPECT_EQ(requested_backend_word(RuntimeBackend::PosixPtyPending), "host-pty");
  EXPECT_EQ(requested_backend_word(RuntimeBackend::WindowsConptyPending), "host-pty");
}

// The runtime rendering is checked with two different backends, showing that the backend word
// comes from the record's own field.
TEST(LaunchModelErrors, Renderings) {
  EXPECT_EQ((RedactedLaunchError{"launch-plan", LaunchErrorKind::InvalidPtySize}.render()),
            "launch-plan failed: invalid-pty-size");
  EXPECT_EQ((RedactedRuntimeError{"runtime-contract", RuntimeErrorKind::InvalidLaunchPlan,
                                  RuntimeBackend::PosixPty}
                 .render()),
            "runtime-contract failed on posix-pty: invalid-launch-plan");
  EXPECT_EQ((RedactedRuntimeError{"runtime-launch", RuntimeErrorKind::Lifecycle,
                                  RuntimeBackend::PosixPtyPending}
                 .render()),
            "runtime-launch failed on posix-pty-pending: lifecycle");
}

// The plan built with no size must set every flag as documented. The final check shows that a
// given size passes through unchanged.
TEST(LaunchModelPlans, LocalOnlyPlansAndProfiles) {
  const PtySessionPlan plan = PtySessionPlan::local_only(std::nullopt);
  EXPECT_EQ(plan.forwarding.endpoints,
            (std::vector<ForwardingEndpoint>{ForwardingEndpoint::LocalTerminal,
                                             ForwardingEndpoint::LocalController}));
  EXPECT_EQ(plan.stages, (std::vector<SessionStage>{SessionStage::Plan, SessionStage::Environment,
                                                    SessionStage::Spawn}));
  EXPECT_FALSE(plan.recording_enabled);
  EXPECT_FALSE(plan.size.has_value());
  EXPECT_TRUE(plan.local_terminal_attached);
  EXPECT_FALSE(plan.remote_control_enabled);
  EXPECT_FALSE(plan.shared_with_other_users);
  EXPECT_EQ(PtySessionPlan::local_only(PtySize{100, 30}).size, (PtySize{100, 30}));

  const auto posix = RuntimeBackendProfile::posix_pty();
  EXPECT_EQ(posix.backend, RuntimeBackend::PosixPty);
  // Only the count is pinned for the POSIX profile. The fixture profile is compared in full.
  EXPECT_EQ(posix.capabilities.size(), 5u);
  const auto fixture = ProcessFixtureRuntime().profile();
  EXPECT_EQ(fixture.backend, RuntimeBackend::ProcessFixture);
  EXPECT_EQ(fixture.capabilities, (std::vector<RuntimeCapability>{RuntimeCapability::Baseline,
                                                                  RuntimeCapability::PlainProcess}));
}

TEST(LaunchModelPlans, RemotePeerOnlyForCodesTwoAndThree) {
  struct Case {
    std::vector<std::uint8_t> codes;
    bool remote;
  };
  // Codes 2 and 3 each count as remote, alone or next to a local code. An empty list is not
  // remote.
  const Case cases[] = {{{0, 2}, true}, {{3}, true}, {{0, 1}, false}, {{}, false}};
  for (const auto& c : cases) {
    PtySessionPlan plan;
    for (auto code : c.codes) plan.forwarding.endpoints.push_back(static_cast<ForwardingEndpoint>(code));
    // No case name is traced here, so the length of the code list is printed to hint at which case
    // failed.
    EXPECT_EQ(plan.has_remote_peer(), c.remote) << c.codes.size();
  }
}

// refusal left empty means the contract must be built. Otherwise it names the error kind expected.
struct ContractCase {
  const char* name;
  std::uint64_t argument_count;
  std::optional<PtySize> size;
  std::vector<std::uint8_t> capabilities;
  std::optional<RuntimeErrorKind> refusal;
};

TEST(RuntimeLaunchContract, ChecksInOrder) {
  // "NoArgumentsBeforeCapability" lacks both arguments and the baseline yet expects
  // invalid-launch-plan, which shows the argument check runs before the capability check.
  // "BaselineAnywhere" puts the baseline second in the list.
  const ContractCase cases[] = {
      {"NoArgumentsNoSize", 0, std::nullopt, {0}, RuntimeErrorKind::InvalidLaunchPlan},
      {"NoArgumentsBeforeCapability", 0, std::nullopt, {1}, RuntimeErrorKind::InvalidLaunchPlan},
      {"ZeroRows", 1, PtySize{80, 0}, {0}, RuntimeErrorKind::InvalidLaunchPlan},
      {"ZeroCols", 1, PtySize{0, 24}, {0}, RuntimeErrorKind::InvalidLaunchPlan},
      {"NoBaseline", 1, std::nullopt, {1, 2}, RuntimeErrorKind::UnsupportedCapability},
      {"BaselineAnywhere", 1, std::nullopt, {2, 0}, std::nullopt},
      {"AbsentSizePasses", 3, std::nullopt, {0}, std::nullopt},
      {"SizePasses", 3, PtySize{80, 24}, {0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeBackendProfile profile;
    // PosixPtyPending differs from the profile's default PosixPty. Finding it in both the refusal
    // and the built contract shows the backend is copied from the profile.
    profile.backend = RuntimeBackend::PosixPtyPending;
    for (auto code : c.capabilities) profile.capabilities.push_back(static_cast<RuntimeCapability>(code));
    RuntimeLaunchPlan plan;
    plan.session = PtySessionPlan::local_only(c.size);
    plan.argument_count = c.argument_count;
    plan.target_kind = TargetKind::Agent;
    const auto contract = RuntimeLaunchContract::from_plan(profile, plan);
    if (c.refusal) {
      ASSERT_FALSE(contract);
      EXPECT_EQ(contract.error(), (RedactedRuntimeError{"runtime-contract", *c.refusal,
                                                        RuntimeBackend::PosixPtyPending}));
    } else {
      ASSERT_TRUE(contract);
      // On success, every field must equal its input, and the separate size field must match both
      // the case and the session.
      EXPECT_EQ(contract->session, plan.session);
      EXPECT_EQ(contract->capabilities, profile.capabilities);
      EXPECT_EQ(contract->argument_count, c.argument_count);
      EXPECT_EQ(contract->target_kind, TargetKind::Agent);
      EXPECT_EQ(contract->size, c.size);
      EXPECT_EQ(contract->backend, RuntimeBackend::PosixPtyPending);
    }
  }
}

}  // namespace
}  // namespace pty_core
