// The machine the helper reads, chosen in one place above every backend:
// - HELPER_SIM_MACHINE names a machine profile: that simulated Mac;
// - else, when the applesmc driver's directory is under the sysfs root ("/",
//   or HELPER_SYSFS_ROOT): the real SMC through the driver, and no HID
//   temperature services (Intel Macs have none);
// - else the simulated Mac compiled into the binary.
// A simulated machine whose profile describes motion has its readings moved
// by the dispatch clock (platform/sim/machine_motion.h) once it is started.
// Called once, at start, from one thread.
#pragma once

#include <optional>
#include <string>

#include "platform/hid.h"
#include "platform/kernel.h"
#include "platform/sim/machine_motion.h"
#include "platform/sim/machine_profile.h"

namespace sensor_helper {

namespace platform {

struct Machine {
  Kernel& kernel;
  HIDEventSystem& hid;
  sim::MachineMotion* motion = nullptr;  // a simulated machine whose readings move
};

// The profile in a file, or nothing and one message naming the file (and the
// entry, when the text is at fault).
std::optional<sim::MachineProfile> loadMachineProfile(const std::string& path, std::string* error);

// The machine chosen as above; what it makes lives as long as the process. A
// profile named that does not load is said on standard error in one line, and
// the process ends with status 2.
Machine chooseMachine();

}  // namespace platform

}  // namespace sensor_helper
