// Feeds arbitrary bytes to the machine profile loader, then drives the
// simulated SMC that a profile describes through a full enumeration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/sim/machine_profile.h"
#include "platform/sim/simulated_smc.h"
#include "sensing/smc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto profile = sim::parseMachineProfile(text, "fuzz", &error);
  if (!profile) {
    if (error.rfind("fuzz: ", 0) != 0) std::abort();
    return 0;
  }
  sim::SimulatedSMC device(*profile);
  auto smc = SMC::open(device);
  if (!smc) std::abort();
  for (const auto& key : smc->allKeys()) (void)smc->value(key);
  return 0;
}
