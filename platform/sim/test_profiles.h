// Small machine profiles built in code, for tests.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/sim/machine_profile.h"

namespace sensor_helper {

namespace sim::testing {

// The bytes a hex text spells; a test's own text, so a bad one is a bug.
inline std::vector<std::uint8_t> hexBytes(std::string_view hex) {
  auto bytes = platform::fromHex(hex);
  if (!bytes) throw std::invalid_argument("not hex: " + std::string(hex));
  return *bytes;
}

inline MachineProfile::SMCKey smcKey(std::string_view key, std::string_view type,
                                     std::string_view hex, bool readable = true) {
  MachineProfile::SMCKey entry;
  for (std::size_t i = 0; i < 4; ++i) {
    entry.key[i] = static_cast<std::uint8_t>(key[i]);
    entry.type[i] = static_cast<std::uint8_t>(type[i]);
  }
  entry.bytes = hexBytes(hex);
  entry.size = static_cast<std::uint32_t>(entry.bytes.size());
  entry.readable = readable;
  return entry;
}

inline MachineProfile profileWith(std::vector<MachineProfile::SMCKey> keys,
                                  std::vector<MachineProfile::HIDService> hid = {}) {
  MachineProfile profile;
  profile.model = "test";
  profile.smc = std::move(keys);
  profile.hid = std::move(hid);
  return profile;
}

}  // namespace sim::testing

}  // namespace sensor_helper
