// The HID event system services the temperature reader needs. Our own types.
//
// References are plain numbers; 0 is null. Every reference that a create or
// copy operation returns belongs to the caller, who gives it back with
// `release`. Property values are copied out and need no release. One thread at
// a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sensor_helper {

namespace platform {

class HIDEventSystem {
 public:
  using Ref = std::uint64_t;

  struct Matching {
    std::int64_t primaryUsagePage = 0;
    std::int64_t primaryUsage = 0;
  };

  // What a copy of the client's services gave: an array of service references
  // (each owned by the caller), or something that is not an array.
  struct Services {
    bool isArray = true;
    std::vector<Ref> services;
  };

  // A copied property: text, or a value of another type (number, data, ...).
  struct Property {
    bool isText = false;
    std::string text;
  };

  static constexpr std::int64_t kTemperatureEventType = 15;
  static constexpr std::uint32_t kTemperatureLevelField = 0xF0000;  // type 15, field 0

  virtual ~HIDEventSystem() = default;

  virtual Ref createClient() = 0;
  virtual void setMatching(Ref client, const Matching& matching) = 0;
  virtual std::optional<Services> copyServices(Ref client) = 0;  // absent: null
  virtual std::optional<Property> copyProperty(Ref service, std::string_view key) = 0;
  virtual Ref copyEvent(Ref service, std::int64_t type, std::int32_t options,
                        std::int64_t reserved) = 0;
  virtual double eventFloatValue(Ref event, std::uint32_t field) = 0;
  virtual void release(Ref ref) = 0;
};

}  // namespace platform

}  // namespace sensor_helper
