// The helper's default services on Linux: the Linux platform (dispatch, IPC,
// files and tools) with the machine it reads (machine_choice.h), made once, at
// the first call; the machine alone for a process that reads and serves
// nothing (print mode).
#include <csignal>
#include <cstdio>
#include <string>

#include "platform/default/machine_choice.h"
#include "platform/linux/asio_dispatch.h"
#include "platform/linux/ipc/service_socket.h"
#include "platform/linux/ipc/socket_xpc.h"
#include "platform/linux/posix_files.h"
#include "platform/linux/user.h"
#include "platform/process.h"

namespace sensor_helper {

namespace platform {

namespace {

// Chosen once; what it makes lives as long as the process.
const Machine& defaultMachine() {
  static const Machine machine = chooseMachine();
  return machine;
}

}  // namespace

MachineSources defaultMachineSources() {
  const Machine& machine = defaultMachine();
  return {machine.kernel, machine.hid};
}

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
    const Machine& machine = defaultMachine();
    auto& dispatch = *host::makeAsioDispatch().release();
    if (machine.motion != nullptr) machine.motion->start(dispatch);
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

}  // namespace sensor_helper
