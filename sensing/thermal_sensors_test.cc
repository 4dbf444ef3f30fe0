/*
 * Exercises opening, reading and destroying the temperature reader on a simulated HID system.
 * Profiles list services with a product name and an optional temperature, and switches on the
 * simulator make single steps fail. The count of live references is compared at several points to
 * catch leaks on both the successful and the failing paths.
 */
#include "sensing/thermal_sensors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/sim/simulated_hid.h"
#include "platform/sim/test_profiles.h"

namespace sensor_helper {

namespace {

using sim::MachineProfile;
using sim::SimulatedHID;
using Reading = ThermalSensors::Reading;
using ::testing::ElementsAre;

// The first argument is empty because these tests need no SMC keys.
MachineProfile hidProfile(std::vector<MachineProfile::HIDService> services) {
  return sim::testing::profileWith({}, std::move(services));
}

// The product is a JSON value so that a test can give a number, array or null in place of a text
// name. A temperature of nullopt makes a service that has a name but no event.
MachineProfile::HIDService service(nlohmann::json product, std::optional<double> celsius) {
  return {std::move(product), celsius};
}

// Both bounds are excluded, so 0.0 and 150.0 vanish while 0.5 and 149.9 stay. The two services
// named B remain separate readings, as names need not be unique. All eight are asked for an event,
// including G, which has none.
TEST(ThermalSensors, ReadsNamedServicesInOrderWithinTheOpenRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  SimulatedHID hid(hidProfile({
      service("A", 0.0),
      service("B", 0.5),
      service("C", 149.9),
      service("D", 150.0),
      service("E", -3.0),
      service("F", nan),
      service("B", 42.0),
      service("G", std::nullopt),
  }));
  auto sensors = ThermalSensors::open(hid);
  ASSERT_TRUE(sensors);
  EXPECT_THAT(sensors->read(),
              ElementsAre(Reading{"B", 0.5}, Reading{"C", 149.9}, Reading{"B", 42.0}));
  EXPECT_EQ(hid.eventCopies(), 8u) << "one event copy per named service";
}

TEST(ThermalSensors, ServicesWithoutATextNameAreNeverRead) {
  MachineProfile profile =
      hidProfile({service("NAND CH0", 30.0), service(7, 31.0),
                  service(nlohmann::json::array({1}), 32.0), service(nullptr, 33.0)});
  // This service has no product at all, unlike the one above whose product is a JSON null.
  profile.hid.push_back({std::nullopt, 34.0});
  SimulatedHID hid(profile);
  auto sensors = ThermalSensors::open(hid);
  ASSERT_TRUE(sensors);
  EXPECT_THAT(sensors->read(), ElementsAre(Reading{"NAND CH0", 30.0}));
  EXPECT_EQ(hid.eventCopies(), 1u);
  EXPECT_EQ(hid.liveReferences(), 2u) << "the client and the one named service";
}

// Where services were handed out before the failure, the live count must return to 0, client
// included.
TEST(ThermalSensors, ConstructionFailsFourWays) {
  const auto named = hidProfile({service("NAND", 30.0)});
  {
    SimulatedHID hid(named);
    hid.failCreate = true;
    EXPECT_FALSE(ThermalSensors::open(hid));
  }
  {
    SimulatedHID hid(named);
    hid.servicesNull = true;
    EXPECT_FALSE(ThermalSensors::open(hid));
    EXPECT_EQ(hid.liveReferences(), 0u);
  }
  {
    SimulatedHID hid(named);
    hid.servicesNotArray = true;
    EXPECT_FALSE(ThermalSensors::open(hid));
    EXPECT_EQ(hid.liveReferences(), 0u);
  }
  {
    // The array itself is valid here, but no service survives the name check, so `open` fails
    // after releasing both services and the client.
    SimulatedHID hid(hidProfile({service(1, 30.0), service(nullptr, 30.0)}));
    EXPECT_FALSE(ThermalSensors::open(hid));
    EXPECT_EQ(hid.liveReferences(), 0u);
  }
  {
    SimulatedHID hid(hidProfile({}));
    EXPECT_FALSE(ThermalSensors::open(hid));
  }
}

// The set holds service positions, so {1} silences B. Silence must not remove a service from the
// reader: once the set is empty again, all three readings return.
TEST(ThermalSensors, SilentServicesAreSkippedOnlyWhileSilent) {
  SimulatedHID hid(hidProfile({service("A", 30.0), service("B", 31.0), service("C", 32.0)}));
  auto sensors = ThermalSensors::open(hid);
  hid.silentServices = {1};
  EXPECT_THAT(sensors->read(), ElementsAre(Reading{"A", 30.0}, Reading{"C", 32.0}));
  hid.silentServices = {0, 1, 2};
  EXPECT_TRUE(sensors->read().empty());
  hid.silentServices = {};
  EXPECT_EQ(sensors->read().size(), 3u);
}

TEST(ThermalSensors, ReleasesEverythingItObtained) {
  SimulatedHID hid(hidProfile({service("A", 30.0), service(3, 31.0)}));
  {
    auto sensors = ThermalSensors::open(hid);
    for (int i = 0; i < 3; ++i) sensors->read();
    // The two are the client and service A; the service with product 3 was released during `open`.
    // Three reads add nothing to the count.
    EXPECT_EQ(hid.liveReferences(), 2u) << "events are released after their value is taken";
  }
  // The reader's destructor ran at the end of the inner block.
  EXPECT_EQ(hid.liveReferences(), 0u);
}

}  // namespace

}  // namespace sensor_helper
