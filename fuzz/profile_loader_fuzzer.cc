// Feeds arbitrary bytes to the machine profile loader, then drives the
// simulated SMC that a profile describes through a full enumeration, and
// again after its readings moved for a while (when it describes motion).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/sim/machine_profile.h"
#include "platform/sim/simulated_smc.h"
#include "platform/sim/virtual_dispatch.h"
#include "sensing/smc.h"

namespace sensor_helper {

namespace {

int testOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto profile = sim::parseMachineProfile(text, "fuzz", &error);
  if (!profile) {
    if (error.rfind("fuzz: ", 0) != 0) std::abort();
    return 0;
  }
  sim::VirtualDispatch dispatch;
  sim::SimulatedSMC device(*profile);
  if (profile->motion && device.move(*profile->motion, &error)) device.motion()->start(dispatch);
  auto smc = SMC::open(device);
  if (!smc) std::abort();
  for (const auto& key : smc->allKeys()) (void)smc->value(key);
  if (device.motion()) {
    dispatch.advance(std::chrono::seconds(3));
    for (const auto& key : smc->allKeys()) (void)smc->value(key);
  }
  return 0;
}

}  // namespace

}  // namespace sensor_helper

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return sensor_helper::testOneInput(data, size);
}
