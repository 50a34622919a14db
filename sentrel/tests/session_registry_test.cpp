/*
 * Tests SessionRegistry directly: upsert stores a record under its id or replaces the whole
 * record, stepping the version each time. update changes an existing record's runtime state and
 * lifecycle and steps the version, or does nothing for an unknown id. snapshot lists records in
 * numeric id order together with the version, and the version stops at its maximum and refuses to
 * wrap.
 */
#include "session_registry.h"

#include <gtest/gtest.h>

#include <limits>

namespace sentrel {
namespace {

// A minimal record with runtime state 1 and every other field at its default.
SessionRecord record(std::uint64_t id) {
  SessionRecord r;
  r.session_id = id;
  r.runtime_state = 1;
  return r;
}

TEST(SessionRegistry, UpsertStepsVersionAndReplacesWholeRecord) {
  SessionRegistry registry;
  EXPECT_EQ(registry.version(), 0u);
  ASSERT_EQ(*registry.upsert(record(4)), 1u);
  // find returns a mutable record, so the test can alter fields and then see the next upsert reset
  // them.
  registry.find(4)->attachment = AttachmentState::Revoked;
  registry.find(4)->metadata.tool = "t";
  ASSERT_EQ(*registry.upsert(record(4)), 2u);
  ASSERT_EQ(registry.sessions().size(), 1u);
  // The second upsert put back the defaults: attachment Detached and no tool.
  EXPECT_EQ(registry.find(4)->attachment, AttachmentState::Detached);
  EXPECT_FALSE(registry.find(4)->metadata.tool.has_value());
}

TEST(SessionRegistry, UpdateOfMissingIdKeepsVersion) {
  SessionRegistry registry;
  ASSERT_TRUE(registry.upsert(record(1)));
  // An unknown id succeeds with an empty result rather than an error, and the version stays at 1.
  const auto updated = registry.update(9, 2, 0, absent_state_code);
  ASSERT_TRUE(updated);
  EXPECT_FALSE(updated->has_value());
  EXPECT_EQ(registry.version(), 1u);
}

TEST(SessionRegistry, UpdateAppliesImpliedThenExplicitLifecycle) {
  struct Case {
    const char* name;
    std::uint8_t runtime_state;
    std::uint8_t lifecycle;
    SessionLifecycle expected;
    std::uint8_t expected_state;
  };
  // With no explicit lifecycle, the runtime state picks one: 0, 3 and 4 give Running, 1 gives
  // Forwarding, 2 gives Failed and 5 gives Exited. An explicit lifecycle code overrides it, and
  // when both are absent the record keeps its lifecycle and runtime state.
  const Case cases[] = {
      {"state 0 implies running", 0, absent_state_code, SessionLifecycle::Running, 0},
      {"state 1 implies forwarding", 1, absent_state_code, SessionLifecycle::Forwarding, 1},
      {"state 2 implies failed", 2, absent_state_code, SessionLifecycle::Failed, 2},
      {"state 3 implies running", 3, absent_state_code, SessionLifecycle::Running, 3},
      {"state 4 implies running", 4, absent_state_code, SessionLifecycle::Running, 4},
      {"state 5 implies exited", 5, absent_state_code, SessionLifecycle::Exited, 5},
      {"explicit lifecycle wins", 2, 0, SessionLifecycle::Planned, 2},
      {"both absent keep lifecycle", absent_state_code, absent_state_code,
       SessionLifecycle::Registered, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRegistry registry;
    SessionRecord r = record(3);
    r.lifecycle = SessionLifecycle::Registered;
    ASSERT_TRUE(registry.upsert(r));
    const auto updated = registry.update(3, c.runtime_state, 0, c.lifecycle);
    ASSERT_TRUE(updated);
    ASSERT_TRUE(updated->has_value());
    EXPECT_EQ(**updated, 2u);  // a step also when both values are absent
    EXPECT_EQ(registry.find(3)->lifecycle, c.expected);
    EXPECT_EQ(registry.find(3)->runtime_state, c.expected_state);
  }
}

TEST(SessionRegistry, IteratesInNumericIdOrder) {
  SessionRegistry registry;
  for (const std::uint64_t id : {10u, 2u, 33u}) ASSERT_TRUE(registry.upsert(record(id)));
  const auto snap = registry.snapshot();
  ASSERT_EQ(snap.sessions.size(), 3u);
  EXPECT_EQ(snap.sessions[0].session_id, 2u);
  EXPECT_EQ(snap.sessions[1].session_id, 10u);
  EXPECT_EQ(snap.sessions[2].session_id, 33u);
  // Three upserts give version 3, whatever order the ids arrived in.
  EXPECT_EQ(snap.version, 3u);
}

TEST(SessionRegistry, VersionNeverWraps) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Starting one below the maximum leaves room for exactly one step.
  SessionRegistry registry(max - 1);
  ASSERT_EQ(*registry.upsert(record(1)), max);
  const auto overflow = registry.upsert(record(2));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), RegistryError::VersionOverflow);
  EXPECT_EQ(registry.version(), max);
  // At the maximum even an update that changes nothing fails, and the version stays put.
  const auto update = registry.update(1, absent_state_code, 0, absent_state_code);
  ASSERT_FALSE(update);
  EXPECT_EQ(registry.version(), max);
}

}  // namespace
}  // namespace sentrel
