// The helper's default services on Linux: the Linux platform (dispatch, IPC,
// files and tools) with the machine it reads, chosen once, at the first call:
// - HELPER_SIM_MACHINE names a machine profile: that simulated Mac;
// - else, when the applesmc driver's directory is under the sysfs root ("/",
//   or HELPER_SYSFS_ROOT): the real SMC through the driver, and no HID
//   temperature services (Intel Macs have none);
// - else the simulated Mac compiled into the binary.
// A simulated machine whose profile describes motion has its readings moved
// by the dispatch clock (platform/sim/machine_motion.h).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/applesmc/attribute_files.h"
#include "platform/applesmc/driver_kernel.h"
#include "platform/applesmc/no_hid_event_system.h"
#include "platform/linux/asio_dispatch.h"
#include "platform/linux/ipc/service_socket.h"
#include "platform/linux/ipc/socket_xpc.h"
#include "platform/linux/posix_files.h"
#include "platform/linux/user.h"
#include "platform/process.h"
#include "platform/sim/machine_profile.h"
#include "platform/sim/simulated_hid.h"
#include "platform/sim/simulated_smc.h"

namespace platform {

namespace {

struct Machine {
  Kernel& kernel;
  HIDEventSystem& hid;
  sim::MachineMotion* motion = nullptr;  // a simulated machine whose readings move
};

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

Machine chooseMachine() {
  if (const char* path = variable("HELPER_SIM_MACHINE")) {
    std::string error;
    auto loaded = sim::loadMachineProfile(path, &error);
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
  return simulated(sim::makeDefaultMachine(), "the default machine");
}

}  // namespace

Services& defaultServices() {
  // Made once and never destroyed: they live as long as the process.
  static Services* services = [] {
    // A peer that goes away mid-write is an ended connection, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts: socket activation changes the environment.
    host::SocketXPCOptions options;
    options.activatedSocket = host::takeActivatedSocket();
    // A helper that cannot listen says why, as a service manager's log would,
    // and ends at once.
    options.cannotListen = [](const std::string& reason) {
      std::fprintf(stderr, "sensor-helper: cannot listen on its service: %s\n", reason.c_str());
      exitProcess(1);
    };
    const Machine machine = chooseMachine();
    auto& dispatch = *host::makeAsioDispatch().release();
    if (machine.motion) machine.motion->start(dispatch);
    return new Services{machine.kernel,
                        machine.hid,
                        dispatch,
                        *host::makeSocketXPC(std::move(options)).release(),
                        *host::makePosixFileManager().release(),
                        *host::makePosixTools().release(),
                        host::currentUser()};
  }();
  return *services;
}

}  // namespace platform
