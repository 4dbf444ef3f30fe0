// The simulated Mac behind platform::defaultServices(): the embedded default
// machine, or the profile that HELPER_SIM_MACHINE names.
#include "platform/process.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sim/asio_dispatch.h"
#include "platform/sim/machine_profile.h"
#include "platform/sim/simulated_hid.h"
#include "platform/sim/posix_files.h"
#include "platform/sim/service_socket.h"
#include "platform/sim/simulated_smc.h"
#include "platform/sim/socket_xpc.h"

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
    sim::SocketXPCOptions options;
    options.activatedSocket = sim::takeActivatedSocket();
    const auto& profile = machine();
    return new Services{*new sim::SimulatedSMC(profile), *new sim::SimulatedHID(profile),
                        *sim::makeAsioDispatch().release(),
                        *sim::makeSocketXPC(std::move(options)).release(),
                        *sim::makePosixFileManager().release(), *sim::makePosixTools().release()};
  }();
  return *services;
}

std::unique_ptr<XPC> makeClientXPC() {
  std::signal(SIGPIPE, SIG_IGN);
  sim::SocketXPCOptions options;
  options.threads = 0;
  return sim::makeSocketXPC(std::move(options));
}

void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace platform
