// Small machine profiles built in code, for tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/machine_profile.h"

namespace sim::testing {

inline std::vector<std::uint8_t> hexBytes(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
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
