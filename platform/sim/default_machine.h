// The simulated Mac compiled into the binary (machines/default.json, made into
// C++ constant data at build time by machine_source): a key table in index
// order, sorted by code, and the value bytes the keys point into. Nothing is
// built at start. Pure data: any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/sim/machine_profile.h"

namespace sensor_helper {

namespace sim {

struct ConstantKey {
  std::uint32_t code = 0;       // the key's four bytes, first most significant
  std::uint32_t type = 0;       // the type's code, likewise
  std::uint32_t firstByte = 0;  // the value: bytes[firstByte, firstByte + byteCount)
  std::uint32_t byteCount = 0;
  std::uint32_t size = 0;  // the dataSize that key information reports
  std::uint8_t attributes = 0;
  bool readable = true;
};

struct ConstantMachine {
  std::span<const ConstantKey> keys;
  std::span<const std::uint8_t> bytes;
};

// The compiled-in machine's keys.
ConstantMachine defaultMachineKeys();
// Its HID temperature services, in event-system order.
std::vector<MachineProfile::HIDService> defaultMachineServices();
// Its model name.
std::string_view defaultMachineModel();

}  // namespace sim

}  // namespace sensor_helper
