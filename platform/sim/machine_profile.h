// A simulated Mac, described by a machine profile (JSON, see doc/machine_profile.md):
// the SMC's keys in index order and the HID temperature services in event-system
// order. Loading reads the members it needs through the project's JSON reader
// (json/json_document.h) and refuses a bad profile with one message that names
// the source and the entry; it never throws. Pure functions: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/machine_motion.h"
#include "platform/sim/value_bytes.h"

namespace sensor_helper {

namespace sim {

struct MachineProfile {
  struct SMCKey {
    std::array<std::uint8_t, 4> key{};
    std::array<std::uint8_t, 4> type{};
    ValueBytes bytes;
    std::uint32_t size = 0;  // the dataSize that key information reports
    std::uint8_t attributes = 0;
    bool readable = true;

    friend bool operator==(const SMCKey&, const SMCKey&) = default;
  };
  // A key's record takes 32 bytes, so that a profile of many keys touches as
  // few pages as it can.
  static_assert(sizeof(SMCKey) <= 32);

  struct HIDService {
    std::optional<nlohmann::json> product;  // absent when the profile gives none
    std::optional<double> celsius;          // absent: the service yields no event

    friend bool operator==(const HIDService&, const HIDService&) = default;
  };

  std::string model;
  std::vector<SMCKey> smc;
  std::vector<HIDService> hid;
  std::optional<MotionDescription> motion;  // absent: the readings never change

  friend bool operator==(const MachineProfile&, const MachineProfile&) = default;
};

// The profile a text describes, or nothing and one message naming `source`
// and the entry: an error of the text outranks any broken rule, and the rules
// are judged "model", then "smc", then "hid", then "motion", wherever they
// stand in the text.
std::optional<MachineProfile> parseMachineProfile(std::string_view text, std::string_view source,
                                                  std::string* error);

// The machine compiled into the binary as data (machines/default.json, made
// into C++ at build time): made on first use, without parsing, and kept.
const MachineProfile& defaultMachine();
// The same machine made anew, for a caller that takes its records whole.
MachineProfile makeDefaultMachine();

}  // namespace sim

}  // namespace sensor_helper
