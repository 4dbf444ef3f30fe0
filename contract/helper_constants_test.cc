/*
 * Pins the shared identifiers, versions and requirement texts to exact values and relations, and
 * checks that threads asking for the app's requirement all receive the same string object.
 */
#include "contract/helper_constants.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace sensor_helper {

namespace {

using namespace sensor_helper::HelperConstants;

TEST(HelperConstants, IdentifiersKeepTheirRelations) {
  EXPECT_EQ(helperIdentifier, std::string(appIdentifier) + ".helper");
  EXPECT_TRUE(machServiceName.starts_with("group."));
  EXPECT_TRUE(machServiceName.ends_with(".helper"));
  EXPECT_EQ(teamIdentifier.size(), 10u);
  EXPECT_EQ(helperVersion, "1.0");
  EXPECT_EQ(protocolVersion, 1);
}

TEST(HelperConstants, RequirementTextsHaveTheirExactShape) {
  const std::string& app = appRequirement();
  // Written out in full, not built from the constants, so that a changed identifier, quote or
  // space shows up here.
  EXPECT_EQ(app,
            "identifier \"org.example.thermalmonitor\" and anchor apple generic and "
            "(certificate leaf[field.1.2.840.113635.100.6.1.9] exists or "
            "certificate leaf[subject.OU] = \"EXAMPLE123\")");

  const std::string& helper = helperRequirement();
  EXPECT_EQ(helper,
            "identifier \"org.example.thermalmonitor.helper\" and anchor apple generic "
            "and certificate leaf[subject.OU] = \"EXAMPLE123\"");
}

TEST(HelperConstants, RequirementsAreBuiltOnceUnderConcurrentFirstUse) {
  std::vector<const std::string*> seen(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own slot, so no lock is needed. The index is captured by value
    // because the loop goes on changing it.
    threads.emplace_back([&seen, i] { seen[i] = &appRequirement(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const std::string*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(&appRequirement(), seen[0]);
}

}  // namespace

}  // namespace sensor_helper
