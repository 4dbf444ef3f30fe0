// The real sensor-helper in print mode on applesmc driver directories laid out
// under a scratch sysfs root (HELPER_SYSFS_ROOT), compared with the simulated
// controller holding the same key values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "contract/helper_snapshot.h"
#include "platform/default/machine_choice.h"
#include "tests/driver_trees.h"
#include "tests/subprocess.h"

namespace sensor_helper {

namespace {

using testing_support::DriverTree;
using testing_support::Outcome;
using testing_support::readFile;
using testing_support::run;
using testing_support::scratchDirectory;
using testing_support::sourceDir;

std::string helper() { return testing_support::buildDir() + "/sensor-helper"; }

DriverTree realDump() {
  return testing_support::treeFromDump(
      readFile(sourceDir() + "/tests/data/applesmc-macbookpro11-1.txt"));
}

Outcome printOnTree(const std::string& root) {
  return run({helper(), "--print"}, {"HELPER_SIM_MACHINE", "HELPER_SYSFS_ROOT=" + root});
}

Outcome printOnProfile(const sim::MachineProfile& profile, const std::string& directory) {
  const std::string path = directory + "/same-keys.json";
  std::ofstream(path) << testing_support::profileJson(profile);
  return run({helper(), "--print"},
             {"HELPER_SIM_MACHINE=" + path, "HELPER_SYSFS_ROOT=" + directory + "/none"});
}

// The tree printed through the driver and the same keys printed through the
// simulated controller give the same document; gives the driver's snapshot.
sensor_helper::HelperSnapshot printBoth(
    const DriverTree& tree, const sim::MachineProfile& profile, const std::string& what,
    const std::function<void(const std::string&)>& change = {}) {
  const std::string root = scratchDirectory("smc");
  const std::string directory = testing_support::writeTree(tree, root);
  if (change) change(directory);
  const Outcome driver = printOnTree(root);
  EXPECT_EQ(driver.exitStatus, 0) << what;
  EXPECT_EQ(driver.err, "") << what;
  const Outcome simulated = printOnProfile(profile, root);
  EXPECT_EQ(simulated.exitStatus, 0) << what << simulated.err;
  EXPECT_EQ(driver.out, simulated.out) << what;
  auto snapshot = sensor_helper::readSnapshot(driver.out);
  EXPECT_TRUE(snapshot) << what;
  return snapshot ? *snapshot : sensor_helper::HelperSnapshot{};
}

std::optional<double> sensor(const sensor_helper::HelperSnapshot& snapshot, std::string_view name) {
  for (const auto& s : snapshot.sensors) {
    if (s.name == name) return s.celsius;
  }
  return std::nullopt;
}

// Replaces an attribute with a directory: it is listed, but reading it fails.
void unreadable(const std::string& directory, const std::string& name) {
  const std::string path = directory + "/" + name;
  ::unlink(path.c_str());
  ::mkdir(path.c_str(), 0755);
}

TEST(DriverPrintMode, RealDumpReadsAsTheSameKeysSimulated) {
  const DriverTree tree = realDump();
  const auto snapshot = printBoth(tree, testing_support::profileOfTree(tree), "real dump");
  // By hand from the dump: CPU keys TC0C TC0E TC0F TC0P TC1C TCXC.
  EXPECT_EQ(sensor(snapshot, "CPU"), (51.0 + 57.25 + 58.25 + 48.25 + 50.0 + 52.5) / 6);
  EXPECT_EQ(sensor(snapshot, "CPU Hottest Core"), 58.25);
  EXPECT_EQ(sensor(snapshot, "Battery"), (23.5 + 30.0 + 30.5) / 3);
  EXPECT_FALSE(sensor(snapshot, "GPU"));
  ASSERT_EQ(snapshot.fans.size(), 1u);
  EXPECT_EQ(snapshot.fans[0].rpm, 1309);
  EXPECT_EQ(snapshot.fans[0].minRPM, 1299);
  EXPECT_EQ(snapshot.fans[0].maxRPM, 6199);
  EXPECT_EQ(snapshot.fans[0].targetRPM, 1299);
  EXPECT_FALSE(snapshot.power.system) << "power is not exposed without root";
  EXPECT_FALSE(snapshot.power.adapter);
}

TEST(DriverPrintMode, SMCDumpsPresentedAsTheDriverDoes) {
  for (const char* file : {"macbookair7-2.json", "macmini8-1.json", "default.json"}) {
    std::string error;
    auto machine = platform::loadMachineProfile(sourceDir() + "/machines/" + file, &error);
    ASSERT_TRUE(machine) << error;
    const auto view = testing_support::presentThroughDriver(*machine);
    const auto snapshot = printBoth(view.tree, view.profile, file);
    EXPECT_TRUE(sensor(snapshot, "CPU")) << file;
    EXPECT_FALSE(snapshot.fans.empty()) << file;
    for (const auto& s : snapshot.sensors) {
      EXPECT_THAT(s.name, ::testing::AnyOf("CPU", "CPU Hottest Core", "GPU", "SSD", "Battery"))
          << file << ": no HID services on the driver";
    }
  }
}

TEST(DriverPrintMode, AbsentAndFailingFilesLeaveTheirKeysOut) {
  DriverTree tree = realDump();
  tree.erase("temp9_input");  // TC0P
  const auto profile = testing_support::profileOfTree(
      tree, {{"temp9_input", true}, {"temp6_input", true}, {"fan1_max", true}});
  const auto snapshot = printBoth(tree, profile, "absent and failing", [](const std::string& d) {
    unreadable(d, "temp6_input");  // TC0C
    unreadable(d, "fan1_max");
  });
  EXPECT_EQ(sensor(snapshot, "CPU"), (57.25 + 58.25 + 50.0 + 52.5) / 4);
  ASSERT_EQ(snapshot.fans.size(), 1u);
  EXPECT_EQ(snapshot.fans[0].rpm, 1309);
  EXPECT_EQ(snapshot.fans[0].maxRPM, 0) << "a fan key that yields nothing";
}

TEST(DriverPrintMode, MinusOneHundredTwentySevenIsNoReading) {
  DriverTree tree = realDump();
  for (const char* input : {"temp6_input", "temp7_input", "temp8_input", "temp10_input",
                            "temp13_input", "temp2_input", "temp3_input", "temp4_input"}) {
    tree[input] = "-127000\n";  // every CPU key but TC0P, every battery key
  }
  const auto snapshot = printBoth(tree, testing_support::profileOfTree(tree), "-127");
  EXPECT_EQ(sensor(snapshot, "CPU"), 48.25);
  EXPECT_EQ(sensor(snapshot, "CPU Hottest Core"), 48.25);
  EXPECT_FALSE(sensor(snapshot, "Battery"));
}

TEST(DriverPrintMode, TreeWithoutFans) {
  DriverTree tree = realDump();
  std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with("fan"); });
  const auto snapshot = printBoth(tree, testing_support::profileOfTree(tree), "no fans");
  EXPECT_TRUE(snapshot.fans.empty());
  EXPECT_TRUE(sensor(snapshot, "CPU"));
}

TEST(DriverPrintMode, ANamedSimulatedMachineThenTheDriverThenTheEmbeddedOne) {
  const std::string root = scratchDirectory("smc");
  const std::string golden = sourceDir() + "/tests/golden/";
  // No driver under the root: the embedded simulated machine.
  auto outcome = printOnTree(root);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, readFile(golden + "default.json"));

  // A simulated machine named wins over a driver that is there.
  const std::string directory = testing_support::writeTree(realDump(), root);
  outcome =
      run({helper(), "--print"}, {"HELPER_SYSFS_ROOT=" + root, "HELPER_SIM_MACHINE=" + sourceDir() +
                                                                   "/machines/macmini8-1.json"});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, readFile(golden + "macmini8-1.json"));

  // A directory that is not the driver's: real hardware with no SMC to read.
  ::chmod((directory + "/name").c_str(), 0644);
  std::ofstream(directory + "/name") << "coretemp\n";
  outcome = printOnTree(root);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");
  auto snapshot = sensor_helper::readSnapshot(outcome.out);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->sensors.empty());
  EXPECT_TRUE(snapshot->fans.empty());
}

}  // namespace

}  // namespace sensor_helper
