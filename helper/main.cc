// The helper's entry point: print one snapshot of the machine (`--print`), or
// build the service and serve clients until the helper ends itself or is told
// to stop (SIGTERM, SIGINT, SIGHUP: a clean stop with status 0).
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "helper/helper_service.h"
#include "platform/process.h"

namespace sensor_helper {

namespace {

// The one service and, in listener mode, the listener: set once, never
// cleared, for the life of the process.
std::shared_ptr<HelperService> service;
std::unique_ptr<platform::Listener> listener;

// Print mode makes nothing of the platform but the machine it reads: no
// queue, IPC machinery, files or user, which a single document never uses.
[[noreturn]] void print() {
  // A reader that has gone away is a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const platform::MachineSources machine = platform::defaultMachineSources();
  // A document that did not reach its reader is a failure, not a quiet 0.
  if (!HelperService::printSnapshot(machine.kernel, machine.hid)) {
    std::fprintf(stderr, "sensor-helper: cannot write standard output: %s\n", std::strerror(errno));
    platform::exitProcess(1);
  }
  platform::exitProcess(0);
}

int run(int argc, char** argv) {
  if (selectsPrintMode(argc, argv)) print();
  platform::Services& platform = platform::defaultServices();
  static const InstalledFiles installed(platform.user.homeDirectory);
  service = std::make_shared<HelperService>(HelperService::Platform{
      platform.kernel, platform.hid, platform.dispatch, platform.files, platform.tools, installed,
      platform.user.userID, platform::exitProcess});
  // Before the listener starts: a signal that comes as soon as the service
  // can be reached is a clean stop, never the signal's default end.
  platform::onTerminationSignal(
      [&platform] { platform.dispatch.mainQueue().async([] { service->stop(); }); });
  listener = service->startListener(platform.xpc);
  platform.dispatch.main();
  return 0;
}

}  // namespace

}  // namespace sensor_helper

int main(int argc, char** argv) { return sensor_helper::run(argc, argv); }
