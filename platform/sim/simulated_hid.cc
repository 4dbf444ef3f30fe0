#include "platform/sim/simulated_hid.h"

#include <cmath>
#include <utility>

namespace sensor_helper {

namespace sim {

SimulatedHID::SimulatedHID(const MachineProfile& profile) : services_(profile.hid) {}

SimulatedHID::SimulatedHID(std::vector<MachineProfile::HIDService> services)
    : services_(std::move(services)) {}

platform::HIDEventSystem::Ref SimulatedHID::make(Object object) {
  const Ref ref = next_++;
  live_.emplace(ref, object);
  return ref;
}

const SimulatedHID::Object* SimulatedHID::find(Ref ref, Kind kind) const {
  auto it = live_.find(ref);
  return it != live_.end() && it->second.kind == kind ? &it->second : nullptr;
}

platform::HIDEventSystem::Ref SimulatedHID::createClient() {
  if (failCreate) return 0;
  return make({Kind::client});
}

void SimulatedHID::setMatching(Ref client, const Matching& matching) {
  if (find(client, Kind::client)) matching_[client] = matching;
}

std::optional<platform::HIDEventSystem::Services> SimulatedHID::copyServices(Ref client) {
  if (!find(client, Kind::client) || servicesNull) return std::nullopt;
  if (servicesNotArray) return Services{false, {}};
  Services result;
  auto matching = matching_.find(client);
  const bool temperature = matching != matching_.end() &&
                           matching->second.primaryUsagePage == 0xff00 &&
                           matching->second.primaryUsage == 5;
  if (!temperature) return result;
  for (std::size_t i = 0; i < services_.size(); ++i) {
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
  ++eventCopies_;
  const Object* object = find(service, Kind::service);
  if (!object || type != kTemperatureEventType || options != 0 || reserved != 0) return 0;
  const std::size_t index = object->service;
  const auto& celsius = services_[index].celsius;
  if (!celsius || silentServices.count(index)) return 0;
  return make({Kind::event, index, *celsius});
}

double SimulatedHID::eventFloatValue(Ref event, std::uint32_t field) {
  const Object* object = find(event, Kind::event);
  if (!object || field != kTemperatureLevelField) return 0;
  return object->value;
}

void SimulatedHID::release(Ref ref) {
  live_.erase(ref);
  matching_.erase(ref);
}

void SimulatedHID::setCelsius(std::size_t service, std::optional<double> celsius) {
  if (service < services_.size()) services_[service].celsius = celsius;
}

}  // namespace sim

}  // namespace sensor_helper
