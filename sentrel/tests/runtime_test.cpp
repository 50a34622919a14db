/*
 * Tests drive LocalAgentRuntime through dispatch with typed requests that carry a LocalAuthToken,
 * then check the response variant, the registry version and the audit list. A fixture gives each
 * test a fresh in-memory runtime, and helpers register sessions, build lifecycle updates and
 * unwrap responses. The expected version numbers follow from the registry stepping its version by
 * one for each change it accepts. Refused requests answer with a RejectionResponse that names the
 * operation, while a version overflow surfaces as a failed call rather than as a rejection.
 */
#include "runtime.h"

#include <gtest/gtest.h>

#include <limits>

namespace sentrel {
namespace {

// The token the test runtimes accept; each request expected to pass carries it.
const LocalAuthToken token = LocalAuthToken::placeholder();

// Builds a handoff with only the token and session id set, leaving every count at its default, for
// checks where only the refusal matters.
TerminalHandoffRequest handoff_for(const LocalAuthToken& t, std::uint64_t id) {
  TerminalHandoffRequest r;
  r.token = t;
  r.session_id = id;
  return r;
}

class Runtime : public testing::Test {
 protected:
  // dispatch returns either a response or a RuntimeFault; a fault is recorded here as a test
  // failure, so callers can read the response variant directly.
  LocalAgentRuntimeResponse dispatch(const LocalAgentRuntimeRequest& request) {
    auto response = runtime_.dispatch(request);
    EXPECT_TRUE(response);
    return std::move(response).value();
  }
  // Registers with runtime_state 1 and discards the answer; each call on a fresh id steps the
  // registry version by one.
  void register_session(std::uint64_t id) {
    RegisterSessionRequest s;
    s.session_id = id;
    s.runtime_state = 1;
    dispatch(RegisterRequest{token, s});
  }
  // The runtime state is passed as absent, so the explicit lifecycle code is the one applied to
  // the record.
  static UpdateRequest update_lifecycle(std::uint64_t id, SessionLifecycle lifecycle) {
    return UpdateRequest{token, id, absent_state_code, 0, static_cast<std::uint8_t>(lifecycle)};
  }
  // Reads the version through the service's registry, so tests can check that refused requests
  // leave it unchanged.
  std::uint64_t version() const { return runtime_.service().registry().version(); }

  // gtest builds a new fixture for each TEST_F, so every test starts at version 0 with an empty
  // audit list.
  LocalAgentRuntime runtime_ = LocalAgentRuntime::in_memory_for_tests();
};

// On a wrong variant the failure is recorded and a default ReadinessResponse is returned, so the
// following comparisons still run.
ReadinessResponse as_readiness(const LocalAgentRuntimeResponse& r) {
  EXPECT_TRUE(std::holds_alternative<ReadinessResponse>(r));
  return std::holds_alternative<ReadinessResponse>(r) ? std::get<ReadinessResponse>(r)
                                                      : ReadinessResponse{};
}

// ASSERT_TRUE in a void helper returns only from the helper; the calling test keeps running after
// a wrong variant.
void expect_rejection(const LocalAgentRuntimeResponse& r, std::string_view operation,
                      ResponseCode code) {
  ASSERT_TRUE(std::holds_alternative<RejectionResponse>(r));
  EXPECT_EQ(std::get<RejectionResponse>(r).operation, operation);
  EXPECT_EQ(std::get<RejectionResponse>(r).code, code);
}

// Detached and Running reads as LiveLocal with no encryption demand; attaching raises readiness to
// LiveRemoteEncrypted while the control state stays LiveLocal.
TEST_F(Runtime, ReadinessFollowsLifecycleAndAttachment) {
  register_session(1);
  dispatch(update_lifecycle(1, SessionLifecycle::Running));
  auto detached = as_readiness(dispatch(ReadinessRequest{token, 1}));
  EXPECT_EQ(detached.readiness, SessionReadiness::LiveLocal);
  EXPECT_FALSE(detached.requires_application_layer_encryption);
  dispatch(AttachRequest{token, 1});
  auto attached = as_readiness(dispatch(ReadinessRequest{token, 1}));
  EXPECT_EQ(attached.readiness, SessionReadiness::LiveRemoteEncrypted);
  EXPECT_EQ(attached.control_state, ControlState::LiveLocal);
  EXPECT_TRUE(attached.requires_application_layer_encryption);
  // The endpoint ref carries the session id padded to four digits, so id 1 gives "redacted:0001".
  EXPECT_EQ(attached.endpoint_ref, "redacted:0001");
  EXPECT_EQ(attached.endpoint_kind, ControlEndpointKind::Fixture);
  // Exited closes the session even while it is attached, and control becomes Unavailable.
  dispatch(update_lifecycle(1, SessionLifecycle::Exited));
  auto exited = as_readiness(dispatch(ReadinessRequest{token, 1}));
  EXPECT_EQ(exited.readiness, SessionReadiness::Closed);
  EXPECT_EQ(exited.control_state, ControlState::Unavailable);
}

TEST_F(Runtime, RevokedSessionRefusesAttachUntilRegisteredAgain) {
  register_session(1);
  dispatch(RevokeRequest{token, 1});
  // Taken after register (version 1) and revoke (version 2), so before is 2.
  const std::uint64_t before = version();
  expect_rejection(dispatch(AttachRequest{token, 1}), "attach", ResponseCode::Revoked);
  expect_rejection(dispatch(DetachRequest{token, 1}), "detach", ResponseCode::Revoked);
  // Both refusals leave the version at 2.
  EXPECT_EQ(version(), before);
  // Re-registering replaces the revoked record, which lifts the revocation.
  register_session(1);
  const auto attached = dispatch(AttachRequest{token, 1});
  ASSERT_TRUE(std::holds_alternative<AcceptedResponse>(attached));
  // before + 2 is one step for the new registration and one for the attach: 2 to 3 to 4.
  EXPECT_EQ(std::get<AcceptedResponse>(attached).registry_version, before + 2);
}

TEST_F(Runtime, RevokeAllCountsAlreadyRevokedSessions) {
  // With no sessions, revoke_all revokes nothing and leaves the version at 0 instead of stepping
  // it.
  const auto empty = dispatch(RevokeAllRequest{token});
  ASSERT_TRUE(std::holds_alternative<RevokeAllResponse>(empty));
  EXPECT_EQ(std::get<RevokeAllResponse>(empty).revoked_session_count, 0u);
  EXPECT_EQ(std::get<RevokeAllResponse>(empty).registry_version, 0u);
  for (const std::uint64_t id : {1u, 2u, 3u}) register_session(id);
  dispatch(RevokeRequest{token, 2});
  // Three registrations and one revoke leave before at 4.
  const std::uint64_t before = version();
  const auto all = dispatch(RevokeAllRequest{token});
  ASSERT_TRUE(std::holds_alternative<RevokeAllResponse>(all));
  // Session 2 was already revoked yet is counted again, and each of the three sessions steps the
  // version, so 4 becomes 7.
  EXPECT_EQ(std::get<RevokeAllResponse>(all).revoked_session_count, 3u);
  EXPECT_EQ(std::get<RevokeAllResponse>(all).registry_version, before + 3);
}

TEST_F(Runtime, TerminalHandoffEchoesCountsOrRefuses) {
  register_session(4);
  // Fields in order: token, session id, input bytes, output bytes, frames, phase, backend, exit
  // code, truncation flag.
  TerminalHandoffRequest handoff{token, 4, 10, 20, 3, LifecyclePhase::Exited,
                                 RuntimeBackend::PosixPty, std::uint8_t{7}, true};
  const auto accepted = dispatch(handoff);
  ASSERT_TRUE(std::holds_alternative<TerminalHandoffResponse>(accepted));
  const auto& h = std::get<TerminalHandoffResponse>(accepted);
  EXPECT_EQ(h.session_id, 4u);
  EXPECT_EQ(h.input_byte_count, 10u);
  EXPECT_EQ(h.output_byte_count, 20u);
  EXPECT_EQ(h.frame_count, 3u);
  EXPECT_EQ(h.phase, LifecyclePhase::Exited);
  EXPECT_EQ(h.backend, RuntimeBackend::PosixPty);
  EXPECT_EQ(h.exit_code, std::optional<std::uint8_t>(7));
  EXPECT_TRUE(h.output_truncated);

  // Id 0 is refused as UnknownSession, the same as an id that was never registered.
  handoff.session_id = 0;
  expect_rejection(dispatch(handoff), "terminal_handoff", ResponseCode::UnknownSession);
  handoff.session_id = 5;
  expect_rejection(dispatch(handoff), "terminal_handoff", ResponseCode::UnknownSession);
  dispatch(RevokeRequest{token, 4});
  handoff.session_id = 4;
  expect_rejection(dispatch(handoff), "terminal_handoff", ResponseCode::Revoked);
}

TEST_F(Runtime, WrongTokenIsRefusedForEveryOperation) {
  register_session(1);
  // Any text other than the placeholder's; nothing depends on its value.
  const LocalAuthToken wrong{"djicj-uqfqt-agolagikx"};
  const std::uint64_t before = version();
  // The token is checked before the request body, so even an empty registration is refused as
  // Unauthorized.
  expect_rejection(dispatch(RegisterRequest{wrong, {}}), "register", ResponseCode::Unauthorized);
  expect_rejection(dispatch(UpdateRequest{wrong, 1, 0, 0, absent_state_code}), "update",
                   ResponseCode::Unauthorized);
  expect_rejection(dispatch(AttachRequest{wrong, 1}), "attach", ResponseCode::Unauthorized);
  expect_rejection(dispatch(RevokeRequest{wrong, 1}), "revoke", ResponseCode::Unauthorized);
  expect_rejection(dispatch(RevokeAllRequest{wrong}), "revoke_all", ResponseCode::Unauthorized);
  expect_rejection(dispatch(ReadinessRequest{wrong, 1}), "readiness", ResponseCode::Unauthorized);
  expect_rejection(dispatch(SnapshotRequest{wrong}), "snapshot", ResponseCode::Unauthorized);
  expect_rejection(dispatch(handoff_for(wrong, 1)), "terminal_handoff",
                   ResponseCode::Unauthorized);
  // None of the eight refusals stepped the version.
  EXPECT_EQ(version(), before);
  // With the right token, an id that was never registered is refused as UnknownSession.
  expect_rejection(dispatch(update_lifecycle(8, SessionLifecycle::Running)), "update",
                   ResponseCode::UnknownSession);
  // An unsupported request echoes its own word as the operation and carries no token.
  expect_rejection(dispatch(UnsupportedRequest{"rename"}), "rename",
                   ResponseCode::UnsupportedOperation);
}

// Every dispatch adds one audit event, whether it was accepted or refused.
TEST_F(Runtime, AuditEventPerDispatch) {
  register_session(3);
  dispatch(ReadinessRequest{token, 9});
  dispatch(SnapshotRequest{token});
  dispatch(handoff_for(token, 0));
  dispatch(UnsupportedRequest{"unsupported"});
  dispatch(RevokeAllRequest{token});
  struct Expected {
    bool has_id;
    std::uint64_t id;
    std::string_view operation;
    std::uint64_t version;
    ResponseCode outcome;
  };
  // A readiness call for unknown id 9 still records that id, but a handoff for id 0 records no
  // session id; each event keeps the registry version after its call, and only revoke_all steps it
  // here, from 1 to 2.
  const Expected expected[] = {
      {true, 3, "register", 1, ResponseCode::Ok},
      {true, 9, "readiness", 1, ResponseCode::UnknownSession},
      {false, 0, "snapshot", 1, ResponseCode::Ok},
      {false, 0, "terminal_handoff", 1, ResponseCode::UnknownSession},
      {false, 0, "unsupported", 1, ResponseCode::UnsupportedOperation},
      {false, 0, "revoke_all", 2, ResponseCode::Ok},
  };
  const auto& events = runtime_.audit_events();
  ASSERT_EQ(events.size(), std::size(expected));
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(expected[i].operation);
    EXPECT_EQ(events[i].has_session_id, expected[i].has_id);
    EXPECT_EQ(events[i].session_id, expected[i].id);
    EXPECT_EQ(runtime_.operation_word(events[i]), expected[i].operation);
    EXPECT_EQ(events[i].registry_version, expected[i].version);
    EXPECT_FALSE(events[i].cloud_visible);
    EXPECT_EQ(events[i].outcome, expected[i].outcome);
  }
}

// Register, update, attach and revoke_all step the version to 4; the snapshot changes nothing, and
// all five calls are audited.
TEST_F(Runtime, SmokeSequenceGivesVersionFourAndFiveEvents) {
  RegisterSessionRequest s;
  // The session name plays no part in the counts checked below.
  s.session_name = "LEAK_SESSION_NAME_CANARY";
  s.session_id = 1;
  s.runtime_state = 1;
  dispatch(RegisterRequest{token, s});
  dispatch(update_lifecycle(1, SessionLifecycle::Running));
  dispatch(AttachRequest{token, 1});
  dispatch(RevokeAllRequest{token});
  const auto snap = dispatch(SnapshotRequest{token});
  ASSERT_TRUE(std::holds_alternative<SnapshotResponse>(snap));
  // A revoked session still counts toward the snapshot's session count.
  EXPECT_EQ(std::get<SnapshotResponse>(snap).session_count, 1u);
  EXPECT_EQ(std::get<SnapshotResponse>(snap).registry_version, 4u);
  EXPECT_EQ(runtime_.audit_events().size(), 5u);
}

// Past its limit the audit list keeps the newest events, oldest first, and
// counts every one.
TEST_F(Runtime, AuditListKeepsNewestEventsAndCountsAll) {
  // Each registration steps the version, so event n carries session n and version n.
  constexpr std::size_t limit = AuditLog::kept_event_limit;
  const std::uint64_t total = limit * 2 + 3;
  for (std::uint64_t id = 1; id <= total; ++id) register_session(id);
  const auto& events = runtime_.audit_events();
  EXPECT_EQ(events.total_count(), total);
  ASSERT_EQ(events.size(), limit);
  for (const std::size_t i : {std::size_t{0}, std::size_t{1}, limit / 2, limit - 1}) {
    SCOPED_TRACE(i);
    // With a limit of 4, total is 11 and the kept events hold sessions 8 to 11, so index 0 gives
    // 11 - 4 + 1 = 8.
    EXPECT_EQ(events[i].session_id, total - limit + 1 + i);
    EXPECT_EQ(events[i].registry_version, total - limit + 1 + i);
  }
  dispatch(SnapshotRequest{token});
  // The count still grows after trimming, and the newest event moves into the last slot.
  EXPECT_EQ(events.total_count(), total + 1);
  EXPECT_EQ(runtime_.operation_word(events[limit - 1]), "snapshot");
  // One more event pushes out the oldest, so the front moves from total - limit + 1 to total -
  // limit + 2.
  EXPECT_EQ(events[0].session_id, total - limit + 2);
}

// A registry that starts at the largest version cannot step, and the runtime reports this as a
// failed call rather than as a rejection.
TEST(RuntimeOverflow, VersionOverflowIsACallFailure) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // The service gets the shared token and a registry starting at max; the runtime gets no endpoint
  // and the in-memory kind.
  LocalAgentRuntime runtime(LocalIpcSessionService(token, SessionRegistry(max)), std::nullopt,
                            LocalAgentEndpointKind::InMemoryTest);
  RegisterSessionRequest s;
  s.session_id = 1;
  const auto response = runtime.dispatch(RegisterRequest{token, s});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), RuntimeFault::VersionOverflow);
  // Requests that change nothing still answer at the limit; a change fails.
  EXPECT_TRUE(runtime.dispatch(SnapshotRequest{token}));
  EXPECT_TRUE(runtime.dispatch(ReadinessRequest{token, 1}));
  // Session 1 was never stored and the registry is empty, yet the test expects both of these calls
  // to fail.
  EXPECT_FALSE(runtime.dispatch(AttachRequest{token, 1}));
  EXPECT_FALSE(runtime.dispatch(RevokeAllRequest{token}));
}

// Each kind has its own path rules; the text is trimmed first, and scheme-like text is refused as
// Remote even for the in-memory kind, which otherwise accepts any text.
TEST(LocalAgentEndpoint, ValidatesByKindAndKeepsTrimmedText) {
  struct Case {
    const char* name;
    LocalAgentEndpointKind kind;
    std::string_view text;
    std::optional<EndpointRefusal> refusal;
  };
  using K = LocalAgentEndpointKind;
  const Case cases[] = {
      {"socket with spaces", K::UnixSocket, "  /tmp/agent.sock \t", std::nullopt},
      {"blank", K::UnixSocket, " \n ", EndpointRefusal::Invalid},
      {"websocket", K::InMemoryTest, "WSS://host", EndpointRefusal::Remote},
      {"remote socket", K::UnixSocket, "//server/x.sock", EndpointRefusal::Remote},
      {"relative socket", K::UnixSocket, "tmp/x.sock", EndpointRefusal::NotAbsolute},
      {"dot component", K::UnixSocket, "/tmp/../x.sock", EndpointRefusal::NotAbsolute},
      {"bad file name", K::UnixSocket, "/tmp/a b", EndpointRefusal::Invalid},
      {"pipe", K::NamedPipe, "\\\\.\\pipe\\agent", std::nullopt},
      {"pipe without prefix", K::NamedPipe, "\\pipe\\agent", EndpointRefusal::NotLocalPipe},
      {"pipe without name", K::NamedPipe, "\\\\.\\pipe\\\\\\", EndpointRefusal::Invalid},
      {"in-memory anything", K::InMemoryTest, "x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto endpoint = LocalAgentEndpoint::local(c.kind, c.text);
    if (c.refusal) {
      ASSERT_FALSE(endpoint);
      EXPECT_EQ(endpoint.error(), *c.refusal);
    } else {
      ASSERT_TRUE(endpoint);
      EXPECT_EQ(endpoint->kind, c.kind);
    }
  }
  // The stored text is the trimmed form.
  EXPECT_EQ(LocalAgentEndpoint::local(K::UnixSocket, "  /tmp/agent.sock \t")->text,
            "/tmp/agent.sock");
}

}  // namespace
}  // namespace sentrel
