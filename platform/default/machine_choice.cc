#include "platform/default/machine_choice.h"

#include <cstdio>
#include <cstdlib>

#include "platform/applesmc/attribute_files.h"
#include "platform/applesmc/driver_directory.h"
#include "platform/applesmc/driver_kernel.h"
#include "platform/applesmc/no_hid_event_system.h"
#include "platform/linux/read_file.h"
#include "platform/process.h"
#include "platform/sim/constant_smc.h"
#include "platform/sim/default_machine.h"
#include "platform/sim/simulated_hid.h"
#include "platform/sim/simulated_smc.h"

namespace sensor_helper {

namespace platform {

namespace {

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// What is made here lives as long as the process and is never destroyed. The
// keys move into the controller: a profile of many keys is not copied.
Machine simulated(sim::MachineProfile profile, const char* source) {
  auto& hid = *new sim::SimulatedHID(profile);
  auto& smc = *new sim::SimulatedSMC(std::move(profile.smc));
  if (std::string error; profile.motion && !smc.move(*profile.motion, &error)) {
    std::fprintf(stderr, "HELPER_SIM_MACHINE: %s: %s\n", source, error.c_str());
    exitProcess(2);
  }
  return {smc, hid, smc.motion()};
}

}  // namespace

std::optional<sim::MachineProfile> loadMachineProfile(const std::string& path, std::string* error) {
  constexpr std::size_t kMaxProfileBytes = 64 << 20;
  const auto file = host::readRegularFileBytes(path, kMaxProfileBytes, error);
  if (!file) return std::nullopt;
  return sim::parseMachineProfile(file->text(), path, error);
}

Machine chooseMachine() {
  if (const char* path = variable("HELPER_SIM_MACHINE")) {
    std::string error;
    auto loaded = loadMachineProfile(path, &error);
    if (!loaded) {
      std::fprintf(stderr, "HELPER_SIM_MACHINE: %s\n", error.c_str());
      exitProcess(2);
    }
    return simulated(std::move(*loaded), path);
  }
  const char* root = variable("HELPER_SYSFS_ROOT");
  const std::string directory = applesmc::driverDirectory(root != nullptr ? root : "/");
  auto files = applesmc::makePosixAttributeFiles();
  if (files->list(directory)) {
    return {*new applesmc::DriverKernel(directory, *files.release()),
            *new applesmc::NoHIDEventSystem};
  }
  // The compiled-in machine is served from its constant table as it stands,
  // and its HID services as they are made, with no profile around them.
  return {*new sim::ConstantSMC(sim::defaultMachineKeys()),
          *new sim::SimulatedHID(sim::defaultMachineServices())};
}

}  // namespace platform

}  // namespace sensor_helper
