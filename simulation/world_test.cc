// The simulation itself: a fixed set of seeds keeps every promise, one seed
// gives one run, and a machinery fault that breaks the count is found, shrunk
// to a short schedule and replayed to the same broken promise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "simulation/explorer.h"

namespace sensor_helper {

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(SimulationTest, FixedSeedsKeepEveryPromise) {
  const auto result = simulation::explore({}, 1000, 200, 300, 10min);
  EXPECT_EQ(result.schedules, 300u);
  EXPECT_FALSE(result.failure) << result.failure->violation;
}

TEST(SimulationTest, OneSeedGivesOneRun) {
  auto run = [](std::uint64_t seed) {
    simulation::RandomChooser chooser(seed);
    std::vector<std::string> log;
    EXPECT_FALSE(simulation::runSchedule({}, chooser, 200, &log));
    return log;
  };
  const auto first = run(42);
  EXPECT_GT(first.size(), 200u) << "every step is told, and the helper's start";
  EXPECT_EQ(run(42), first);
  EXPECT_NE(run(43), first);
}

TEST(SimulationTest, ACountBrokenByTheMachineryIsFoundShrunkAndReplayed) {
  simulation::WorldOptions broken;
  broken.offerTwice = true;
  const auto result = simulation::explore(broken, 1, 200, 1000, 10min);
  ASSERT_TRUE(result.failure);
  const auto& failure = *result.failure;
  EXPECT_THAT(failure.violation, HasSubstr("the helper counts 2 open connections; 1 were taken"));
  EXPECT_LE(failure.choices.size(), 4u) << "shrunk to a connect or two";
  const auto steps = simulation::describe(broken, failure.choices);
  ASSERT_FALSE(steps.empty());
  EXPECT_THAT(steps.back(), HasSubstr("BROKEN"));
  simulation::ReplayChooser replay(failure.choices);
  EXPECT_EQ(simulation::runSchedule(broken, replay, 1000), failure.violation);
  simulation::ReplayChooser onRealMachinery(failure.choices);
  EXPECT_FALSE(simulation::runSchedule({}, onRealMachinery, 1000))
      << "the same schedule on the real machinery keeps every promise";
}

}  // namespace

}  // namespace sensor_helper
