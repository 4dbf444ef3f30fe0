/*
 * Computes the print-mode document for a device state by running a separate service on fresh
 * simulators, then parses it back into a snapshot and caches it per thread.
 */
#include "simulation/expected.h"

#include <array>

#include "helper/helper_service.h"
#include "helper/installed_files.h"
#include "platform/sim/machine_profile.h"
#include "platform/sim/simulated_hid.h"
#include "platform/sim/simulated_smc.h"
#include "platform/sim/stepped_dispatch.h"
#include "simulation/device.h"
#include "simulation/memory_files.h"
#include "simulation/no_tools.h"

namespace sensor_helper {

namespace simulation {

Expected& expectedFor(unsigned faults) {
  thread_local std::array<std::optional<Expected>, kDeviceStates> cache;
  auto& slot = cache[faults];
  // `faults` indexes the array unchecked, so it must be below kDeviceStates, which is 32.
  if (!slot) {
    sim::SimulatedSMC smc(sim::defaultMachine());
    sim::SimulatedHID hid(sim::defaultMachine());
    if (faults & kHIDBit) hid.silentServices.insert(0);
    // The device keeps references to `slow` and `faults`, so both must outlive it.
    const bool slow = false;
    Device device(smc, faults, slow, nullptr);
    sim::SteppedDispatch dispatch;
    MemoryFiles files;
    NoTools tools;
    const InstalledFiles installed("/home/user");
    HelperService service({device, hid, dispatch, files, tools, installed, 501, [](int) {}});
    // Filled before printing, so a state that prints nothing is cached too and not computed again.
    slot.emplace();
    if (auto printed = HelperService::printedDocument(service.gatherSnapshot())) {
      slot->snapshot = sensor_helper::readSnapshot(*printed);
    }
  }
  return *slot;
}

}  // namespace simulation

}  // namespace sensor_helper
