// The helper's entry point: build the service, then print one snapshot
// (`--print`) or serve clients until the helper ends itself.
#include "helper/helper_service.h"
#include "platform/process.h"

namespace {

// The one service, for the life of the process; never destroyed.
HelperService* service = nullptr;

}  // namespace

int main(int argc, char** argv) {
  platform::Services& platform = platform::defaultServices();
  service = new HelperService({platform.kernel, platform.hid, platform.dispatch});
  if (selectsPrintMode(argc, argv)) {
    service->printSnapshot();
    platform::exitProcess(0);
  }
  // Listener mode is not built yet: end quietly.
  platform::exitProcess(0);
}
