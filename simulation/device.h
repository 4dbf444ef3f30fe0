// Device: the simulated SMC as a schedule has it. Reads of some SMC keys can
// be made to fail, and a slow device makes every call take time on the
// stepped clock. The schedule's device state is a set of fault bits: bit i
// (below kHIDBit) fails reads of kFailingKeys[i]; kHIDBit silences the first
// HID temperature service (the world applies that one to its simulated HID).
//
// The device refers to the fault bits and the slowness its owner (a world, or
// the print-mode reference of expected.h) holds and changes; it owns neither.
// A null clock means calls take no time. One thread, that of its world.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/kernel.h"
#include "platform/sim/stepped_dispatch.h"

namespace sensor_helper {

namespace simulation {

inline constexpr std::array<const char*, 4> kFailingKeys = {"TC0P", "F0Ac", "PSTR", "TG0P"};
inline constexpr unsigned kHIDBit = 1u << kFailingKeys.size();
// The number of device states: every combination of the fault bits.
inline constexpr unsigned kDeviceStates = kHIDBit << 1;
// A slow device takes this long per call.
inline constexpr platform::Duration kSlowCall = std::chrono::milliseconds(3);

class Device : public platform::KernelWrapper {
 public:
  Device(platform::Kernel& target, const unsigned& faults, const bool& slow,
         sim::SteppedDispatch* clock)
      : KernelWrapper(target), faults_(faults), slow_(slow), clock_(clock) {}

  int callStructMethod(Connection connection, std::uint32_t selector, const void* input,
                       std::size_t inputSize, void* output, std::size_t* outputSize) override;

 private:
  const unsigned& faults_;
  const bool& slow_;
  sim::SteppedDispatch* clock_;
};

}  // namespace simulation

}  // namespace sensor_helper
