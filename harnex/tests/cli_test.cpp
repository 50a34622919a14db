/*
 * Tests command-line parsing into a wrapper request, including the recursion guard, backend words,
 * session options, start sizes and the environment passed to the plan. It also pins every
 * WrapperError text and exit status and the conversion of terminal runtime errors. Most cases run
 * build_wrapper_request with a WrapperEnvironment and compare either the error kind or the
 * request's mode, backend, command and session fields.
 */
#include "launch/cli.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace harnex {
namespace {

using pty_core::RuntimeBackend;

// Only 1, on, yes and true count, in any letter case and with no trimming; an absent value, an
// empty one, 0, false, no, padded words and non-UTF-8 bytes leave the guard unset.
TEST(RecursionGuard, OnlyTheFourWordsInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    bool set;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"", false},     {"0", false},     {"false", false},
      {" 1", false},         {"yes ", false}, {"no", false},    {"\xff", false},
      {"1", true},           {"on", true},    {"ON", true},     {"yes", true},
      {"YES", true},         {"yEs", true},   {"true", true},   {"TrUe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    EXPECT_EQ(is_recursion_guard_set(c.value), c.set);
  }
}

// The user-facing word for the terminal backend is host-pty; its internal name posix-pty, case or
// whitespace variants and other platforms' names are all UnknownBackend.
TEST(ParseRuntimeBackend, ExactWordsOnly) {
  EXPECT_EQ(*parse_runtime_backend("host-pty"), RuntimeBackend::PosixPty);
  EXPECT_EQ(*parse_runtime_backend("process-fixture"), RuntimeBackend::ProcessFixture);
  for (const char* word : {"posix-pty", "Host-Pty", "host-pty ", "", "windows-conpty", "\xff"}) {
    SCOPED_TRACE(word);
    const auto backend = parse_runtime_backend(word);
    ASSERT_FALSE(backend);
    EXPECT_EQ(backend.error().kind(), WrapperErrorKind::UnknownBackend);
  }
}

// Cases that expect an error give only name, args, guard and error; the defaults for mode, backend
// and command are then never checked.
struct RequestCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> guard;
  std::optional<WrapperErrorKind> error;
  WrapperMode mode = WrapperMode::InteractiveLaunch;
  RuntimeBackend backend = RuntimeBackend::PosixPty;
  std::vector<std::string> command = {};
};

// Every refusal here, including a missing option value or a missing separator, must come out as
// UnexpectedArgument, so option values are checked before the separator.
TEST(BuildWrapperRequest, SessionOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<SessionOptions> session;  // nothing: UnexpectedArgument
  };
  // Cases: history rows default to 10000 and accept 0 to 100000 with leading zeros but no sign.
  // --keep-reading needs the persistent session, and --history-rows and --record are refused
  // alongside --plan-json. --size is refused with the interactive launch, and --record-input needs
  // --record. --share needs an lcs_ id of at most 81 characters (lcs_ plus 77; 82 fails), and
  // --typing-window needs --share.
  const Case cases[] = {
      {"default", {"--persistent-session-json", "--", "sh"}, SessionOptions{false, 10000, std::nullopt}},
      {"keep reading", {"--keep-reading", "--persistent-session-json", "--", "sh"},
       SessionOptions{true, 10000, std::nullopt}},
      {"history rows", {"--persistent-session-json", "--history-rows", "0", "--", "sh"},
       SessionOptions{false, 0, std::nullopt}},
      {"most history rows", {"--history-rows", "100000", "--", "sh"},
       SessionOptions{false, 100000, std::nullopt}},
      {"leading zeros", {"--history-rows", "000012", "--", "sh"}, SessionOptions{false, 12, std::nullopt}},
      {"too many rows", {"--history-rows", "100001", "--", "sh"}, std::nullopt},
      {"signed", {"--history-rows", "+5", "--", "sh"}, std::nullopt},
      {"not a number", {"--history-rows", "many", "--", "sh"}, std::nullopt},
      {"missing number", {"--history-rows"}, std::nullopt},
      {"keep reading without a session", {"--keep-reading", "--", "sh"}, std::nullopt},
      {"keep reading with a fixture", {"--keep-reading", "--exec-fixture", "--", "sh"},
       std::nullopt},
      {"history rows with a plan", {"--history-rows", "5", "--plan-json", "--", "sh"},
       std::nullopt},
      {"record with input", {"--record-input", "--record", "r.cast", "--", "sh"},
       SessionOptions{false, 10000, RecordRequest{"r.cast", true}}},
      {"record input alone", {"--record-input", "--", "sh"}, std::nullopt},
      {"record without a file", {"--record"}, std::nullopt},
      {"record with a plan", {"--record", "r.cast", "--plan-json", "--", "sh"}, std::nullopt},
      {"size with the launch", {"--size", "40x10", "--", "sh"}, std::nullopt},
      {"size without a number", {"--persistent-session-json", "--size", "40x", "--", "sh"},
       std::nullopt},
      {"share", {"--persistent-session-json", "--share", "lcs_shared-1", "--", "sh"},
       SessionOptions{false, 10000, std::nullopt, "lcs_shared-1"}},
      {"share with a typing window",
       {"--persistent-session-json", "--share", "lcs_shared-1", "--typing-window", "500", "--", "sh"},
       SessionOptions{false, 10000, std::nullopt, "lcs_shared-1"}},
      {"share a bad id", {"--persistent-session-json", "--share", "shared-1", "--", "sh"},
       std::nullopt},
      {"share without an id", {"--persistent-session-json", "--share"}, std::nullopt},
      {"share an id too long for a socket",
       {"--persistent-session-json", "--share", "lcs_" + std::string(78, 'a'), "--", "sh"}, std::nullopt},
      {"share the longest id",
       {"--persistent-session-json", "--share", "lcs_" + std::string(77, 'a'), "--", "sh"},
       SessionOptions{false, 10000, std::nullopt, "lcs_" + std::string(77, 'a')}},
      {"share the launch", {"--share", "lcs_shared-1", "--", "sh"}, std::nullopt},
      {"typing window without a share",
       {"--persistent-session-json", "--typing-window", "500", "--", "sh"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = build_wrapper_request(c.args, WrapperEnvironment{});
    if (!c.session) {
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error().kind(), WrapperErrorKind::UnexpectedArgument);
      continue;
    }
    ASSERT_TRUE(request);
    // The typing window's value is not compared, so the share-with-typing-window case shows only
    // that the pair is accepted.
    EXPECT_EQ(request->session.keep_reading, c.session->keep_reading);
    EXPECT_EQ(request->session.history_rows, c.session->history_rows);
    EXPECT_EQ(request->session.share, c.session->share);
    // The record request is compared by presence first; its path and input flag are compared only
    // when both sides have one.
    EXPECT_EQ(request->session.record.has_value(), c.session->record.has_value());
    if (request->session.record && c.session->record) {
      EXPECT_EQ(request->session.record->path, c.session->record->path);
      EXPECT_EQ(request->session.record->input, c.session->record->input);
    }
  }
}

// Check order matters. The recursion guard wins over a bad argument (GuardBeforeArguments), and an
// unknown option wins over a dangling --backend. --backend consumes the next word even when it is
// --, so that case reports UnknownBackend. After the separator every word, including an empty one
// or an option-looking one, belongs to the command.
TEST(BuildWrapperRequest, CommandLineTable) {
  using K = WrapperErrorKind;
  using M = WrapperMode;
  // Modes and backends are last-wins. A later mode replaces an earlier one, a fixture mode
  // switches the backend to process-fixture, and a --backend after it switches it back, while one
  // before it is overridden.
  const RequestCase cases[] = {
      {"NoArguments", {}, std::nullopt, K::MissingSeparator},
      {"OnlySeparator", {"--"}, std::nullopt, K::MissingCommand},
      {"OnlyOption", {"--dry-run"}, std::nullopt, K::MissingSeparator},
      {"UnknownOption", {"--bogus", "--", "ls"}, std::nullopt, K::UnexpectedArgument},
      {"EmptyArgument", {"", "--", "ls"}, std::nullopt, K::UnexpectedArgument},
      {"BareWord", {"ls"}, std::nullopt, K::UnexpectedArgument},
      {"DanglingBackend", {"--backend"}, std::nullopt, K::MissingBackendValue},
      {"UnknownThenDanglingBackend", {"--bogus", "--backend"}, std::nullopt, K::UnexpectedArgument},
      {"BackendPosixPty", {"--backend", "posix-pty", "--", "ls"}, std::nullopt, K::UnknownBackend},
      {"BackendNonUtf8", {"--backend", "\xff", "--", "ls"}, std::nullopt, K::UnknownBackend},
      {"BackendTakesSeparator", {"--backend", "--", "ls"}, std::nullopt, K::UnknownBackend},
      {"GuardBeforeArguments", {"--bogus"}, "YES", K::RecursionGuard},
      {"GuardOne", {"--", "ls"}, "1", K::RecursionGuard},
      {"GuardZeroIgnored", {"--", "ls"}, "0", std::nullopt, M::InteractiveLaunch,
       RuntimeBackend::PosixPty, {"ls"}},
      {"GuardEmptyIgnored", {"--dry-run", "--", "ls"}, "", std::nullopt, M::DryRun,
       RuntimeBackend::PosixPty, {"ls"}},
      {"OptionAfterSeparatorIsCommand", {"--", "--dry-run", ""}, std::nullopt, std::nullopt,
       M::InteractiveLaunch, RuntimeBackend::PosixPty, {"--dry-run", ""}},
      {"LastModeWins", {"--plan-json", "--dry-run", "--", "ls"}, std::nullopt, std::nullopt,
       M::DryRun, RuntimeBackend::PosixPty, {"ls"}},
      {"FixtureSetsBackend", {"--exec-fixture-json", "--", "true"}, std::nullopt, std::nullopt,
       M::ExecFixtureJson, RuntimeBackend::ProcessFixture, {"true"}},
      {"LaterBackendOverridesFixture", {"--exec-fixture", "--backend", "host-pty", "--", "true"},
       std::nullopt, std::nullopt, M::ExecFixture, RuntimeBackend::PosixPty, {"true"}},
      {"BackendBeforeFixture", {"--backend", "host-pty", "--exec-fixture", "--", "true"},
       std::nullopt, std::nullopt, M::ExecFixture, RuntimeBackend::ProcessFixture, {"true"}},
      {"ReadOnlyFixture", {"--read-only-output-json", "--backend", "process-fixture", "--", "x"},
       std::nullopt, std::nullopt, M::ReadOnlyOutputJson, RuntimeBackend::ProcessFixture, {"x"}},
      {"Persistent", {"--persistent-session-json", "--", "bash", "-l"}, std::nullopt, std::nullopt,
       M::PersistentSessionJson, RuntimeBackend::PosixPty, {"bash", "-l"}},
      {"NonUtf8Command", {"--plan-json", "--", "\xff\xfe"}, std::nullopt, std::nullopt,
       M::PlanJson, RuntimeBackend::PosixPty, {"\xff\xfe"}},
  };
  // The environment's first field is the guard value; the other two are left empty here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = build_wrapper_request(c.args, WrapperEnvironment{c.guard, {}, {}});
    if (c.error) {
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error().kind(), *c.error);
      continue;
    }
    ASSERT_TRUE(request);
    EXPECT_EQ(request->mode, c.mode);
    EXPECT_EQ(request->plan.config.backend, c.backend);
    EXPECT_EQ(request->plan.config.command, c.command);
  }
}

// The child's plan gets the recursion marker set to 1 and the socket variable set to the third
// environment field, in that order.
TEST(BuildWrapperRequest, PassesSessionMetadataToThePlan) {
  const auto request = build_wrapper_request(
      {"--", "ls"}, WrapperEnvironment{std::nullopt, std::nullopt, std::string("/x.sock")});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->plan.environment.set,
            (std::vector<std::pair<std::string, std::string>>{
                {"BRELLIX_ACTIVE", "1"}, {"BRELLIX_AGENT_SOCKET", "/x.sock"}}));
}

// --size takes WxH with a lowercase x, inside the RESIZE range of 2 to 500 columns by 2 to 200
// rows. Leading zeros are allowed (080x024 gives 80 by 24), while a sign, an uppercase X, a
// missing or extra part, or an out-of-range value is refused.
TEST(BuildWrapperRequest, StartSizeWithinTheResizeLimits) {
  struct Case {
    const char* word;
    std::optional<pty_core::PtySize> size;  // nothing: UnexpectedArgument
  };
  const Case cases[] = {
      {"40x10", pty_core::PtySize{40, 10}}, {"2x2", pty_core::PtySize{2, 2}},
      {"500x200", pty_core::PtySize{500, 200}}, {"080x024", pty_core::PtySize{80, 24}},
      {"1x10", std::nullopt}, {"40x1", std::nullopt}, {"501x10", std::nullopt},
      {"40x201", std::nullopt}, {"40", std::nullopt}, {"x10", std::nullopt},
      {"40x", std::nullopt}, {"40x10x2", std::nullopt}, {"+4x10", std::nullopt},
      {"40X10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // --persistent-session-json is given because the interactive launch refuses --size.
    const auto request = build_wrapper_request(
        {"--persistent-session-json", "--size", c.word, "--", "sh"}, WrapperEnvironment{});
    if (!c.size) {
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error().kind(), WrapperErrorKind::UnexpectedArgument);
      continue;
    }
    ASSERT_TRUE(request);
    EXPECT_EQ(request->plan.session.size, c.size);
  }
}

// The cases follow the enum's numbering: the static_assert fails to compile if a kind is added
// without a case, and each case's kind must equal its index.
TEST(WrapperError, TextsAndStatuses) {
  using K = WrapperErrorKind;
  struct Case {
    WrapperError error;
    const char* text;
    int status;
  };
  // A record-carrying kind renders as operation, "failed on", backend, then kind; here that gives
  // the runtime-contract sentence with the fixture backend.
  const pty_core::RedactedRuntimeError contract{"runtime-contract",
                                                pty_core::RuntimeErrorKind::UnsupportedCapability,
                                                RuntimeBackend::ProcessFixture};
  // Statuses: 64 for usage and launch-plan errors, 78 for the guard, 70 for child failures, 69 for
  // runtime kinds and the unimplemented launch, 73 for the recording file. The converted TimedOut
  // error shows its posix-pty-run label dropped from the text.
  const Case cases[] = {
      {WrapperError::plain(K::MissingSeparator), "expected `harnex -- <command>`", 64},
      {WrapperError::plain(K::MissingCommand), "missing command after `--`", 64},
      {WrapperError::plain(K::UnexpectedArgument), "unexpected wrapper argument", 64},
      {WrapperError::plain(K::RecursionGuard),
       "BRELLIX_ACTIVE is set; refusing recursive wrapper launch", 78},
      {WrapperError::launch({"launch-plan", pty_core::LaunchErrorKind::InvalidPtySize}),
       "launch-plan failed: invalid-pty-size", 64},
      {WrapperError::plain(K::ChildSpawn), "child spawn failed", 70},
      {WrapperError::plain(K::ChildWait), "child wait failed", 70},
      {WrapperError::plain(K::ChildExitCodeUnavailable), "child exit code unavailable", 70},
      {WrapperError::plain(K::PtyLaunchNotImplemented),
       "PTY launch is not implemented in this slice", 69},
      {WrapperError::plain(K::MissingBackendValue), "missing backend value after `--backend`", 64},
      {WrapperError::plain(K::UnknownBackend), "unknown backend", 64},
      {WrapperError::plain(K::InvalidPersistentSessionCommand),
       "invalid persistent session command", 64},
      {to_wrapper_error({pty_posix::PosixPtyErrorKind::TimedOut, "posix-pty-run"}),
       "runtime-launch failed on posix-pty: lifecycle", 69},
      {WrapperError::runtime_contract(contract),
       "runtime-contract failed on process-fixture: unsupported-capability", 69},
      {WrapperError::record_file(recorder::OpenErrorKind::Symlink),
       "cannot create the recording: record_file_symlink", 73},
  };
  static_assert(std::size(cases) == wrapper_error_kind_count);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(cases[i].error.text(), cases[i].text);
    EXPECT_EQ(cases[i].error.exit_status(), cases[i].status);
  }
}

// Each terminal runtime kind listed must become a Runtime WrapperError whose record has the
// runtime-launch operation, the mapped kind and the posix-pty backend.
TEST(WrapperError, PtyErrorConversionTable) {
  using P = pty_posix::PosixPtyErrorKind;
  using R = pty_core::RuntimeErrorKind;
  const std::pair<P, R> table[] = {
      {P::InvalidCommand, R::InvalidLaunchPlan}, {P::InvalidSize, R::InvalidLaunchPlan},
      {P::InvalidOptions, R::InvalidLaunchPlan}, {P::SpawnFailed, R::SpawnFailed},
      {P::Io, R::SpawnFailed},                   {P::TimedOut, R::Lifecycle},
      {P::UnexpectedWaitStatus, R::SpawnFailed}, {P::InputTooLarge, R::InvalidLaunchPlan},
      {P::NotRunning, R::Lifecycle},
  };
  for (const auto& [pty_kind, runtime_kind] : table) {
    const WrapperError error = to_wrapper_error({pty_kind, "posix-pty-session-read"});
    EXPECT_EQ(error.kind(), WrapperErrorKind::Runtime);
    ASSERT_NE(error.runtime_error(), nullptr);
    EXPECT_EQ(*error.runtime_error(),
              (pty_core::RedactedRuntimeError{"runtime-launch", runtime_kind,
                                              RuntimeBackend::PosixPty}));
    // The runtime's label must not reach the rendered text.
    EXPECT_EQ(error.text().find("posix-pty-session"), std::string::npos);
  }
}

}  // namespace
}  // namespace harnex
