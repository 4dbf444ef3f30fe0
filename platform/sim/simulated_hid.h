// The simulated HID event system: temperature services from a machine
// profile's "hid" list, in list order. A service's "Product" property is the
// profile's "product" (text, another value, or absent); its temperature event
// carries "celsius", and a null or absent "celsius" yields no event.
//
// It answers services only for the temperature matching (usage page 0xff00,
// usage 5), counts calls and live references, and can fail chosen calls.
// One thread at a time.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/hid.h"
#include "platform/sim/machine_profile.h"

namespace sensor_helper {

namespace sim {

class SimulatedHID : public platform::HIDEventSystem {
 public:
  explicit SimulatedHID(const MachineProfile& profile);
  // The services alone, kept as given (the compiled-in machine's, made once).
  explicit SimulatedHID(std::vector<MachineProfile::HIDService> services);

  Ref createClient() override;
  void setMatching(Ref client, const Matching& matching) override;
  std::optional<Services> copyServices(Ref client) override;
  std::optional<Property> copyProperty(Ref service, std::string_view key) override;
  Ref copyEvent(Ref service, std::int64_t type, std::int32_t options,
                std::int64_t reserved) override;
  double eventFloatValue(Ref event, std::uint32_t field) override;
  void release(Ref ref) override;

  // Faults.
  bool failCreate = false;
  bool servicesNull = false;
  bool servicesNotArray = false;
  std::set<std::size_t> silentServices;  // by position: copyEvent yields null

  // Changes a service's reading (absent: no event).
  void setCelsius(std::size_t service, std::optional<double> celsius);

  std::uint64_t eventCopies() const { return eventCopies_; }
  std::size_t liveReferences() const { return live_.size(); }

 private:
  enum class Kind { client, service, event };
  struct Object {
    Kind kind;
    std::size_t service = 0;  // for services and events
    double value = 0;         // for events
  };

  Ref make(Object object);
  const Object* find(Ref ref, Kind kind) const;

  std::vector<MachineProfile::HIDService> services_;
  // The live references and the clients' matchings, each sorted by reference
  // (references are handed out in increasing order, so a new one goes last):
  // a reader's few references need no allocation each.
  std::vector<std::pair<Ref, Object>> live_;
  std::vector<std::pair<Ref, Matching>> matching_;
  Ref next_ = 1;
  std::uint64_t eventCopies_ = 0;
};

}  // namespace sim

}  // namespace sensor_helper
