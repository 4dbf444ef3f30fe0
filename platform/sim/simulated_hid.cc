/*
 * Plays the event system with plain increasing numbers as references, each standing for a client,
 * a service or an event until it is released. A reader creates a client, sets its matching, copies
 * the services, then asks each for its product and events, and releases what it was given. The
 * calls that take a reference look it up in one sorted list, so an unknown or released number, or
 * one of the wrong kind where a kind is needed, yields the null answer or does nothing.
 */
#include "platform/sim/simulated_hid.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sensor_helper {

namespace sim {

namespace {

// The entry of `ref` in a list sorted by reference, or where it would go.
template <typename Entries>
auto entryAt(Entries& entries, platform::HIDEventSystem::Ref ref) {
  // Needs the list sorted. The result may be the end or a later entry, so callers compare the
  // reference before using it.
  return std::lower_bound(
      entries.begin(), entries.end(), ref,
      [](const auto& entry, platform::HIDEventSystem::Ref r) { return entry.first < r; });
}

}  // namespace

SimulatedHID::SimulatedHID(const MachineProfile& profile)
    : SimulatedHID(std::vector<MachineProfile::HIDService>(profile.hid)) {}

// Room for what one reader holds at once: its client, every service and an
// event.
SimulatedHID::SimulatedHID(std::vector<MachineProfile::HIDService> services)
    : services_(std::move(services)) {
  live_.reserve(services_.size() + 2);
}

// Numbers start at 1 and are not reused, so 0 can mean null and a released reference finds
// nothing.
platform::HIDEventSystem::Ref SimulatedHID::make(Object object) {
  const Ref ref = next_++;
  live_.emplace_back(ref, object);
  return ref;
}

// The pointer is into live_, so the next make or release may invalidate it.
const SimulatedHID::Object* SimulatedHID::find(Ref ref, Kind kind) const {
  const auto it = entryAt(live_, ref);
  return it != live_.end() && it->first == ref && it->second.kind == kind ? &it->second : nullptr;
}

platform::HIDEventSystem::Ref SimulatedHID::createClient() {
  if (failCreate) return 0;
  return make({Kind::client});
}

void SimulatedHID::setMatching(Ref client, const Matching& matching) {
  if (!find(client, Kind::client)) return;
  const auto it = entryAt(matching_, client);
  if (it != matching_.end() && it->first == client) {
    it->second = matching;
  } else {
    // Inserted in place, not appended: clients 1 and 2 may set their matchings in either order.
    matching_.emplace(it, client, matching);
  }
}

std::optional<platform::HIDEventSystem::Services> SimulatedHID::copyServices(Ref client) {
  if (!find(client, Kind::client) || servicesNull) return std::nullopt;
  if (servicesNotArray) return Services{false, {}};
  Services result;
  const auto matching = entryAt(matching_, client);
  const bool temperature = matching != matching_.end() && matching->first == client &&
                           matching->second.primaryUsagePage == 0xff00 &&
                           matching->second.primaryUsage == 5;
  if (!temperature) return result;
  result.services.reserve(services_.size());
  for (std::size_t i = 0; i < services_.size(); ++i) {
    // Each call makes new references: two copies of three services leave six to release.
    result.services.push_back(make({Kind::service, i}));
  }
  return result;
}

std::optional<platform::HIDEventSystem::Property> SimulatedHID::copyProperty(Ref service,
                                                                             std::string_view key) {
  const Object* object = find(service, Kind::service);
  if (!object || key != "Product") return std::nullopt;
  const auto& product = services_[object->service].product;
  if (!product) return std::nullopt;
  if (product->is_string()) return Property{true, product->get<std::string>()};
  return Property{false, {}};
}

platform::HIDEventSystem::Ref SimulatedHID::copyEvent(Ref service, std::int64_t type,
                                                      std::int32_t options, std::int64_t reserved) {
  // Counted before the checks, so attempts that yield no event count too.
  ++eventCopies_;
  const Object* object = find(service, Kind::service);
  if (!object || type != kTemperatureEventType || options != 0 || reserved != 0) return 0;
  const std::size_t index = object->service;
  const auto& celsius = services_[index].celsius;
  if (!celsius || silentServices.count(index)) return 0;
  // The event keeps the reading of this moment; a later setCelsius does not change it.
  return make({Kind::event, index, *celsius});
}

double SimulatedHID::eventFloatValue(Ref event, std::uint32_t field) {
  const Object* object = find(event, Kind::event);
  if (!object || field != kTemperatureLevelField) return 0;
  return object->value;
}

void SimulatedHID::release(Ref ref) {
  // Releasing a client drops its matching too, but services copied through it stay live until
  // released themselves.
  if (const auto it = entryAt(live_, ref); it != live_.end() && it->first == ref) live_.erase(it);
  if (const auto it = entryAt(matching_, ref); it != matching_.end() && it->first == ref) {
    matching_.erase(it);
  }
}

void SimulatedHID::setCelsius(std::size_t service, std::optional<double> celsius) {
  if (service < services_.size()) services_[service].celsius = celsius;
}

}  // namespace sim

}  // namespace sensor_helper
