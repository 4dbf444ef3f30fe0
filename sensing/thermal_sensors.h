// ThermalSensors: the HID event system's temperature services. It finds the
// named services once, at construction, and reads one temperature event from
// each on every `read`.
//
// Construction gives nothing when there is no client, no services (null or not
// an array) or no service with a text "Product" name. `read` gives (name,
// celsius) pairs in service order, leaving out services with no event and
// values outside the open range 0 to 150; an empty list is a valid answer.
//
// Owns the client and every kept service reference, released on destruction.
// Not thread-safe: one thread at a time. The event system must outlive it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/hid.h"

namespace sensor_helper {

class ThermalSensors {
 public:
  struct Reading {
    std::string name;
    double celsius = 0;

    friend bool operator==(const Reading&, const Reading&) = default;
  };

  static std::unique_ptr<ThermalSensors> open(platform::HIDEventSystem& system);

  ~ThermalSensors();
  ThermalSensors(const ThermalSensors&) = delete;
  ThermalSensors& operator=(const ThermalSensors&) = delete;

  std::vector<Reading> read() const;

 private:
  using Ref = platform::HIDEventSystem::Ref;

  ThermalSensors(platform::HIDEventSystem& system, Ref client,
                 std::vector<std::pair<std::string, Ref>> services);

  platform::HIDEventSystem& system_;
  Ref client_;
  std::vector<std::pair<std::string, Ref>> services_;
};

}  // namespace sensor_helper
