/*
 * Checks how a plain child's environment is assembled from a plan, and that spawn_plain_child
 * refuses words that cannot be passed on.
 */
#include "launch/plain_child.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harnex {
namespace {

// Inherited entries keep their order, minus removed names and names being set. Set pairs are
// appended, and a repeated name keeps only its last value, placed at that last position. Without
// inheritance only the set pairs remain.
TEST(PlannedEnvironment, RemovesThenSetsInOrder) {
  const char* inherited[] = {"PATH=/bin", "BRELLIX_ACTIVE=0", "HOME=/h", "BRELLIX_SESSION_ID=old",
                             nullptr};
  ChildEnvironmentPlan plan;
  plan.set = {{"BRELLIX_ACTIVE", "1"}, {"BRELLIX_SESSION_ID", "new"}, {"BRELLIX_ACTIVE", "2"}};
  plan.remove = {"HOME"};
  EXPECT_EQ(planned_environment(plan, inherited),
            (std::vector<std::string>{"PATH=/bin", "BRELLIX_SESSION_ID=new", "BRELLIX_ACTIVE=2"}));
  plan.inherit_parent = false;
  plan.remove.clear();
  plan.set = {{"BRELLIX_ACTIVE", "1"}};
  EXPECT_EQ(planned_environment(plan, inherited), (std::vector<std::string>{"BRELLIX_ACTIVE=1"}));
}

TEST(PlainChild, RefusesWordsThatCannotBePassedOn) {
  // An embedded NUL makes the word unusable as a C string, so the spawn fails with ChildSpawn.
  auto config = WrapperConfig::explicit_command({std::string("tr\0ue", 5)});
  ASSERT_TRUE(config);
  config->backend = pty_core::RuntimeBackend::ProcessFixture;
  const LaunchPlan plan = LaunchPlan::create(std::move(*config), {});
  const auto child = spawn_plain_child(plan, -1);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind(), WrapperErrorKind::ChildSpawn);

  LaunchPlan bad_name = plan;
  bad_name.config.command = {"true"};
  // A variable name containing = is refused the same way.
  bad_name.environment.set.emplace_back("A=B", "c");
  const auto refused = spawn_plain_child(bad_name, -1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), WrapperErrorKind::ChildSpawn);
}

}  // namespace
}  // namespace harnex
