// NoHIDEventSystem: the HID event system of a machine that has no temperature
// services (an Intel Mac): creating a client gives null, so the temperature
// reader is absent; every other call gives nothing. Stateless; any thread.
#pragma once

#include "platform/hid.h"

namespace sensor_helper {

namespace applesmc {

class NoHIDEventSystem : public platform::HIDEventSystem {
 public:
  Ref createClient() override { return 0; }
  void setMatching(Ref, const Matching&) override {}
  std::optional<Services> copyServices(Ref) override { return std::nullopt; }
  std::optional<Property> copyProperty(Ref, std::string_view) override { return std::nullopt; }
  Ref copyEvent(Ref, std::int64_t, std::int32_t, std::int64_t) override { return 0; }
  double eventFloatValue(Ref, std::uint32_t) override { return 0; }
  void release(Ref) override {}
};

}  // namespace applesmc

}  // namespace sensor_helper
