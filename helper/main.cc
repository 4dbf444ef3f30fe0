// The helper's entry point: build the service, then print one snapshot
// (`--print`) or serve clients until the helper ends itself or is told to
// stop (SIGTERM, SIGINT, SIGHUP: a clean stop with status 0).
#include <unistd.h>

#include <cerrno>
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

int run(int argc, char** argv) {
  platform::Services& platform = platform::defaultServices();
  static const InstalledFiles installed(platform.user.homeDirectory);
  service = std::make_shared<HelperService>(HelperService::Platform{
      platform.kernel, platform.hid, platform.dispatch, platform.files, platform.tools, installed,
      platform.user.userID, platform::exitProcess});
  if (selectsPrintMode(argc, argv)) {
    // One document in one write: standard output needs no buffer of its own.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    service->printSnapshot();
    // A document that did not reach its reader is a failure, not a quiet 0.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, "sensor-helper: cannot write standard output: %s\n",
                   std::strerror(errno));
      platform::exitProcess(1);
    }
    platform::exitProcess(0);
  }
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
