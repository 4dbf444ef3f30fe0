// A simulated Mac, described by a machine profile (JSON, see doc/machine_profile.md):
// the SMC's keys in index order and the HID temperature services in event-system
// order. Loading refuses a bad profile with one message that names the source
// and the entry; it never throws.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct MachineProfile {
  struct SMCKey {
    std::array<std::uint8_t, 4> key{};
    std::array<std::uint8_t, 4> type{};
    std::vector<std::uint8_t> bytes;
    std::uint32_t size = 0;  // the dataSize that key information reports
    std::uint8_t attributes = 0;
    bool readable = true;
  };

  struct HIDService {
    std::optional<nlohmann::json> product;  // absent when the profile gives none
    std::optional<double> celsius;          // absent: the service yields no event
  };

  std::string model;
  std::vector<SMCKey> smc;
  std::vector<HIDService> hid;
};

std::optional<MachineProfile> parseMachineProfile(std::string_view text, std::string_view source,
                                                  std::string* error);
std::optional<MachineProfile> loadMachineProfile(const std::string& path, std::string* error);

// The machine compiled into the binary (machines/default.json).
const MachineProfile& defaultMachine();
std::string_view defaultMachineText();

}  // namespace sim
