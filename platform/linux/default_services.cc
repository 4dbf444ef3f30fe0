// The helper's default services on Linux: the Linux platform (dispatch, IPC,
// files and tools) with the simulated Mac it reads: the embedded default
// machine, or the profile that HELPER_SIM_MACHINE names.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/linux/asio_dispatch.h"
#include "platform/linux/ipc/service_socket.h"
#include "platform/linux/ipc/socket_xpc.h"
#include "platform/linux/posix_files.h"
#include "platform/process.h"
#include "platform/sim/machine_profile.h"
#include "platform/sim/simulated_hid.h"
#include "platform/sim/simulated_smc.h"

namespace platform {

namespace {

const sim::MachineProfile& machine() {
  static const sim::MachineProfile* profile = [] {
    const char* path = std::getenv("HELPER_SIM_MACHINE");
    if (path == nullptr || *path == '\0') return &sim::defaultMachine();
    std::string error;
    auto loaded = sim::loadMachineProfile(path, &error);
    if (!loaded) {
      std::fprintf(stderr, "HELPER_SIM_MACHINE: %s\n", error.c_str());
      exitProcess(2);
    }
    return static_cast<const sim::MachineProfile*>(new sim::MachineProfile(std::move(*loaded)));
  }();
  return *profile;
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
    const auto& profile = machine();
    return new Services{*new sim::SimulatedSMC(profile), *new sim::SimulatedHID(profile),
                        *host::makeAsioDispatch().release(),
                        *host::makeSocketXPC(std::move(options)).release(),
                        *host::makePosixFileManager().release(), *host::makePosixTools().release()};
  }();
  return *services;
}

}  // namespace platform
