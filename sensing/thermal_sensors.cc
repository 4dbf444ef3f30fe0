/*
 * Opens a HID event client, keeps the services that have a text name, and reads a temperature from
 * them on demand. References pass from `open` to the object it creates, and the destructor gives
 * them back; until that handover, each early return in `open` releases what it holds. `read`
 * changes no member, so a service that yields nothing in one call is tried again in the next.
 */
#include "sensing/thermal_sensors.h"

namespace sensor_helper {

std::unique_ptr<ThermalSensors> ThermalSensors::open(platform::HIDEventSystem& system) {
  const Ref client = system.createClient();
  if (client == 0) return nullptr;
  // Set before the services are copied, because the list is requested from this same client.
  system.setMatching(client, {0xff00, 5});

  auto copied = system.copyServices(client);
  if (!copied || !copied->isArray) {
    // A result that is not an array may still carry references, so they are released before giving
    // up.
    for (Ref service : copied ? copied->services : std::vector<Ref>{}) system.release(service);
    system.release(client);
    return nullptr;
  }
  std::vector<std::pair<std::string, Ref>> named;
  named.reserve(copied->services.size());
  for (Ref service : copied->services) {
    auto product = system.copyProperty(service, "Product");
    if (product && product->isText) {
      // The reference now belongs to `named`; services without a text name are released at once
      // instead.
      named.emplace_back(std::move(product->text), service);
    } else {
      system.release(service);
    }
  }
  if (named.empty()) {
    system.release(client);
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ThermalSensors>(new ThermalSensors(system, client, std::move(named)));
}

ThermalSensors::ThermalSensors(platform::HIDEventSystem& system, Ref client,
                               std::vector<std::pair<std::string, Ref>> services)
    : system_(system), client_(client), services_(std::move(services)) {}

ThermalSensors::~ThermalSensors() {
  for (const auto& entry : services_) system_.release(entry.second);
  system_.release(client_);
}

std::vector<ThermalSensors::Reading> ThermalSensors::read() const {
  std::vector<Reading> readings;
  readings.reserve(services_.size());
  for (const auto& [name, service] : services_) {
    const Ref event =
        system_.copyEvent(service, platform::HIDEventSystem::kTemperatureEventType, 0, 0);
    // Zero means no event, so there is nothing to release.
    if (event == 0) continue;
    const double celsius =
        system_.eventFloatValue(event, platform::HIDEventSystem::kTemperatureLevelField);
    // Released before the range check, so a rejected value does not leak its event.
    system_.release(event);
    // NaN fails both comparisons and is left out as well.
    if (celsius > 0 && celsius < 150) readings.push_back({name, celsius});
  }
  return readings;
}

}  // namespace sensor_helper
