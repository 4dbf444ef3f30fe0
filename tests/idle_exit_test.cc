// The real helper, started with no client, ends itself. Takes 30 seconds;
// labelled so that it can also be run alone: ctest --preset default -L idle_exit
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "contract/helper_constants.h"
#include "tests/subprocess.h"

namespace {

using namespace std::chrono_literals;
using testing_support::buildDir;
using testing_support::Child;

TEST(IdleExit, HelperWithNoClientEndsAboutThirtySecondsAfterStart) {
  const std::string runtime = testing_support::scratchDirectory("idle");
  Child helper({buildDir() + "/sensor-helper"},
               {"XDG_RUNTIME_DIR=" + runtime, "HELPER_SIM_MACHINE"});
  auto outcome = helper.wait(90s);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_GE(outcome.elapsed, 29s);
  EXPECT_LT(outcome.elapsed, 60s);
  const std::string socket =
      runtime + "/" + std::string(sensor_helper::HelperConstants::machServiceName);
  EXPECT_FALSE(testing_support::present(socket)) << "the socket file goes with its helper";
  std::filesystem::remove_all(runtime);
}

}  // namespace
