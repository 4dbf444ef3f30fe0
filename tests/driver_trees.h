// Test data for the applesmc driver backend: driver directories ("trees") made
// from a real dump of the driver's attributes or synthesized from an SMC dump
// the way the driver presents it, and the machine profiles that hold the same
// key values for the simulated controller, to compare the two backends.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/sim/machine_profile.h"

namespace sensor_helper {

namespace testing_support {

// A driver directory: attribute name to file content.
using DriverTree = std::map<std::string, std::string>;

// The directory that `grep . *` printed as `attribute:value` lines: each
// file holds its value and a line end.
DriverTree treeFromDump(std::string_view dump);

// What the driver presents of a controller whose keys `machine` lists: every
// "T" key of type "sp78" as temp<N> (N from 1 in key order, millidegrees kept to
// the top ten bits of the value), and for each of "FNum" fans the files of
// F<i>Ac/Mn/Mx/Tg read as "fpe2" in whole RPM (a key the controller lacks gives
// no file). `profile` holds the same keys with the values so quantised.
struct DriverView {
  DriverTree tree;
  sim::MachineProfile profile;
};
DriverView presentThroughDriver(const sim::MachineProfile& machine);

// The keys a tree presents as a machine profile: its temperatures re-encoded
// from millidegrees, its fans from whole RPM, "FNum" counting the fans. A
// temperature or fan file listed in `unreadable` is a key that does not read.
sim::MachineProfile profileOfTree(const DriverTree& tree,
                                  const std::map<std::string, bool>& unreadable = {});

// A machine profile as the JSON that HELPER_SIM_MACHINE loads.
std::string profileJson(const sim::MachineProfile& profile);

// Lays `tree` out under `sysfsRoot` as the driver's directory, every file
// read-only (0444) as a reader without root finds it; gives the directory.
std::string writeTree(const DriverTree& tree, const std::string& sysfsRoot);

}  // namespace testing_support

}  // namespace sensor_helper
