// The helper's entry point: build the service, then print one snapshot
// (`--print`) or serve clients until the helper ends itself or is told to
// stop (SIGTERM, SIGINT, SIGHUP: a clean stop with status 0).
#include <unistd.h>

#include "helper/helper_service.h"
#include "platform/process.h"

namespace {

// The one service and, in listener mode, the listener: set once, never
// cleared, for the life of the process.
std::shared_ptr<HelperService> service;
std::unique_ptr<platform::Listener> listener;

}  // namespace

int main(int argc, char** argv) {
  platform::Services& platform = platform::defaultServices();
  service = std::make_shared<HelperService>(HelperService::Platform{
      platform.kernel, platform.hid, platform.dispatch, platform.files, platform.tools,
      InstalledFiles::forCurrentUser(), ::getuid(), platform::exitProcess});
  if (selectsPrintMode(argc, argv)) {
    service->printSnapshot();
    platform::exitProcess(0);
  }
  listener = service->startListener(platform.xpc);
  platform::onTerminationSignal(
      [&platform] { platform.dispatch.mainQueue().async([] { service->stop(); }); });
  platform.dispatch.main();
}
