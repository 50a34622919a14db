/*
 * Checks how a command line becomes a launch plan: the classification of the program word, the
 * explicit-command config, the child environment plan, the redacted JSON of the plan and its
 * contract, and the checks and PTY options derived from a plan. plan_for builds every plan the
 * same way, from explicit_command with the backend overridden, so the tests differ only in
 * command, backend and metadata.
 */
#include "session/launch_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/runtime_preparation.h"

namespace harnex {
namespace {

using pty_core::RuntimeBackend;
using pty_core::TargetKind;

// Uses EXPECT rather than ASSERT because a fatal assertion can only return from a void function.
LaunchPlan plan_for(std::vector<std::string> command, RuntimeBackend backend,
                    ChildEnvironmentMetadata metadata = {}) {
  auto config = WrapperConfig::explicit_command(std::move(command));
  EXPECT_TRUE(config);
  config->backend = backend;
  return LaunchPlan::create(std::move(*config), metadata);
}

// Only the last path component counts. It is split at / or \, trailing separators are ignored,
// letters are compared without case and .exe is stripped, even twice. Nothing is normalised or
// trimmed, so .., bash/.., a trailing space, an empty name or a non-ASCII byte inside the name all
// fall back to Command. Such a byte in an earlier component does not matter.
TEST(TargetClassification, ProgramWordTable) {
  struct Case {
    std::string program;
    TargetKind kind;
  };
  const Case cases[] = {
      {"/usr/local/bin/ZSH", TargetKind::Shell},
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\PowerShell.EXE", TargetKind::Shell},
      {"bash.exe.exe", TargetKind::Shell},
      {"bash/", TargetKind::Shell},
      {"bin//sh//", TargetKind::Shell},
      {"./fish", TargetKind::Shell},
      {"pwsh", TargetKind::Shell},
      {"cmd.EXE", TargetKind::Shell},
      {"claude-code", TargetKind::Agent},
      {"/opt/bin/Codex", TargetKind::Agent},
      {"opencode", TargetKind::Agent},
      {"make", TargetKind::Command},
      {"./run.sh", TargetKind::Command},
      {"..", TargetKind::Command},
      {"/", TargetKind::Command},
      {"bash/..", TargetKind::Command},
      {"", TargetKind::Command},
      {".exe", TargetKind::Command},
      {"b\xffsh", TargetKind::Command},
      {"\xff/bash", TargetKind::Shell},
      {"bash ", TargetKind::Command},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(classify_program(c.program), c.kind);
  }
  // A config with no command counts zero words and has Unknown kind.
  EXPECT_EQ(WrapperConfig{}.child_command_plan(), (ChildCommandPlan{0, TargetKind::Unknown}));
}

// An empty command is refused. A valid one defaults to the PosixPty backend and counts its words,
// here 2.
TEST(WrapperConfig, ExplicitRefusesAnEmptyCommand) {
  const auto config = WrapperConfig::explicit_command({});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().kind(), WrapperErrorKind::MissingCommand);
  const auto ok = WrapperConfig::explicit_command({"ls", "-la"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->backend, RuntimeBackend::PosixPty);
  EXPECT_EQ(ok->launch_mode, pty_core::LaunchMode::ExplicitCommand);
  EXPECT_EQ(ok->child_command_plan(), (ChildCommandPlan{2, TargetKind::Command}));
}

// The set list starts with the active flag, then the session id when metadata has one, even an
// empty one, then the socket path, and values are passed through byte for byte. Without metadata
// only the flag is set, nothing is removed and the parent environment is inherited.
TEST(ChildEnvironment, ActiveFirstThenPassedThroughValues) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const WrapperConfig config;
  EXPECT_EQ(config.child_environment_plan_with_metadata(std::nullopt, std::string("/s.sock")).set,
            (Pairs{{"BRELLIX_ACTIVE", "1"}, {"BRELLIX_AGENT_SOCKET", "/s.sock"}}));
  EXPECT_EQ(config.child_environment_plan_with_metadata(std::string(""), std::string("x\xff")).set,
            (Pairs{{"BRELLIX_ACTIVE", "1"},
                   {"BRELLIX_SESSION_ID", ""},
                   {"BRELLIX_AGENT_SOCKET", "x\xff"}}));
  const auto bare = config.child_environment_plan_with_metadata(std::nullopt, std::nullopt);
  EXPECT_EQ(bare.set, (Pairs{{"BRELLIX_ACTIVE", "1"}}));
  EXPECT_TRUE(bare.remove.empty());
  EXPECT_TRUE(bare.inherit_parent);
}

// The redacted line holds only counts and kinds. The command is reduced to argumentCount 2 and
// targetKind agent, taken from the program's last component, and neither the session id nor the
// socket path appears.
TEST(LaunchPlan, PlanLineHoldsNoCommandWordOrEnvironmentValue) {
  const LaunchPlan plan =
      plan_for({"/home/secret/claude", "--token=hunter2"}, RuntimeBackend::ProcessFixture,
               {std::string("sess-private"), std::string("/tmp/private.sock")});
  EXPECT_EQ(plan.lifecycle_phase, pty_core::LifecyclePhase::Prepared);
  EXPECT_EQ(plan.runtime.argument_count, 2u);
  EXPECT_EQ(plan.runtime.target_kind, TargetKind::Agent);
  EXPECT_EQ(plan.runtime.plan_revision, 2u);
  EXPECT_EQ(plan.redacted_json(),
            R"({"component":"harnex","launchMode":"explicit-command","requestedBackend":"process-fixture","runtimeBackend":"process-fixture","targetKind":"agent","argumentCount":2,"captureScope":"future-harnex-session","requiresHarnexLaunch":true,"capturesExistingProcesses":false,"launchAvailability":"ready","launchBlocker":null,"remoteControlEnabled":false,"forwardingOnlyLocalTerminal":true,"lifecyclePhase":"prepared"})");
}

// A pending backend blocks the launch: requestedBackend renders as host-pty while runtimeBackend
// keeps posix-pty-pending, and launchBlocker names the reason. The lifecycle phase comes from the
// argument, not from the contract.
TEST(LaunchContract, BlockedRendering) {
  LaunchContract contract;
  contract.argument_count = 1;
  contract.runtime_backend = RuntimeBackend::PosixPtyPending;
  contract.requested_backend = RuntimeBackend::PosixPtyPending;
  contract.target_kind = TargetKind::Shell;
  contract.launch_blocked = true;
  contract.remote_control_enabled = true;
  EXPECT_EQ(contract.redacted_json(false, pty_core::LifecyclePhase::Exited),
            R"({"component":"harnex","launchMode":"explicit-command","requestedBackend":"host-pty","runtimeBackend":"posix-pty-pending","targetKind":"shell","argumentCount":1,"captureScope":"future-harnex-session","requiresHarnexLaunch":true,"capturesExistingProcesses":false,"launchAvailability":"blocked","launchBlocker":"native-pty-backend-pending","remoteControlEnabled":true,"forwardingOnlyLocalTerminal":false,"lifecyclePhase":"exited"})");
}

// prepare_selected_runtime returns the backend when the plan passes the checks of that backend's
// profile.
TEST(RuntimePreparation, ChecksAgainstTheSelectedProfile) {
  const auto fixture = prepare_selected_runtime(plan_for({"true"}, RuntimeBackend::ProcessFixture));
  ASSERT_TRUE(fixture);
  EXPECT_EQ(*fixture, RuntimeBackend::ProcessFixture);
  const auto posix = prepare_selected_runtime(plan_for({"true"}, RuntimeBackend::PosixPty));
  ASSERT_TRUE(posix);
  EXPECT_EQ(*posix, RuntimeBackend::PosixPty);

  LaunchPlan empty = plan_for({"true"}, RuntimeBackend::PosixPty);
  // A plan claiming zero arguments fails the contract; the error text names the backend and the
  // exit status is 69.
  empty.runtime.argument_count = 0;
  const auto refused = prepare_selected_runtime(empty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), WrapperErrorKind::RuntimeContract);
  EXPECT_EQ(refused.error().text(), "runtime-contract failed on posix-pty: invalid-launch-plan");
  EXPECT_EQ(refused.error().exit_status(), 69);

  LaunchPlan sized = plan_for({"true"}, RuntimeBackend::ProcessFixture);
  // A size with zero columns in the runtime contract also makes the plan invalid.
  sized.runtime.session.size = pty_core::PtySize{0, 24};
  const auto refused_size = prepare_selected_runtime(sized);
  ASSERT_FALSE(refused_size);
  EXPECT_EQ(refused_size.error().text(),
            "runtime-contract failed on process-fixture: invalid-launch-plan");
}

// The PTY options carry the plan's environment unchanged and fixed buffer limits. Without a size
// they default to 80 columns by 24 rows.
TEST(RuntimePreparation, SessionOptionsFromACommandLinePlan) {
  const LaunchPlan plan =
      plan_for({"bash"}, RuntimeBackend::PosixPty, {std::nullopt, std::string("/a.sock")});
  const auto options = posix_pty_session_options(plan);
  EXPECT_EQ(options.environment,
            (pty_posix::EnvironmentPairs{{"BRELLIX_ACTIVE", "1"}, {"BRELLIX_AGENT_SOCKET", "/a.sock"}}));
  EXPECT_TRUE(options.removed_environment.empty());
  EXPECT_EQ(options.max_buffered_output_bytes, 262144u);
  EXPECT_EQ(options.read_chunk_bytes, 16384u);
  EXPECT_EQ(options.max_input_bytes, 8192u);
  EXPECT_EQ(options.cols, 80);
  EXPECT_EQ(options.rows, 24);

  LaunchPlan sized = plan;
  // A size set on the plan's session is passed through to cols and rows.
  sized.session.size = pty_core::PtySize{120, 40};
  const auto sized_options = posix_pty_session_options(sized);
  EXPECT_EQ(sized_options.cols, 120);
  EXPECT_EQ(sized_options.rows, 40);
}

}  // namespace
}  // namespace harnex
