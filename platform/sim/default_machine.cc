/*
 * Turns the constant key table and the byte array it points into into a MachineProfile that owns
 * its bytes, and keeps one such profile for callers to share.
 */
#include "platform/sim/default_machine.h"

namespace sensor_helper {

namespace sim {

MachineProfile makeDefaultMachine() {
  const ConstantMachine machine = defaultMachineKeys();
  MachineProfile profile;
  profile.model = std::string(defaultMachineModel());
  profile.smc.reserve(machine.keys.size());
  for (const ConstantKey& k : machine.keys) {
    // Unchecked: firstByte + byteCount must not pass the end of machine.bytes.
    const auto bytes = machine.bytes.subspan(k.firstByte, k.byteCount);
    profile.smc.push_back(
        {{static_cast<std::uint8_t>(k.code >> 24), static_cast<std::uint8_t>(k.code >> 16),
          static_cast<std::uint8_t>(k.code >> 8), static_cast<std::uint8_t>(k.code)},
         {static_cast<std::uint8_t>(k.type >> 24), static_cast<std::uint8_t>(k.type >> 16),
          static_cast<std::uint8_t>(k.type >> 8), static_cast<std::uint8_t>(k.type)},
         std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
         k.size,
         k.attributes,
         k.readable});
  }
  profile.hid = defaultMachineServices();
  return profile;
}

const MachineProfile& defaultMachine() {
  // Built on the first call, once even when threads race here.
  static const MachineProfile profile = makeDefaultMachine();
  return profile;
}

}  // namespace sim

}  // namespace sensor_helper
