/*
 * Builds simulated machines from short key and service lists and checks which sensors a
 * SnapshotBuilder reports, with what values and in what order. Machine places a fault-injecting
 * kernel between the builder and the simulated SMC, so a test can see the requests made as well as
 * the results. Call counts then show what is cached between snapshots and what is read again. The
 * storage and battery name rules are tested without any SMC, to keep fallback keys out of the
 * result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sim/simulated_hid.h"
#include "platform/sim/simulated_smc.h"
#include "platform/sim/test_profiles.h"
#include "sensing/snapshot_builder.h"
#include "sensing/snapshot_builder_test_peer.h"

namespace sensor_helper {

namespace {

using Sensor = sensor_helper::HelperSnapshot::Sensor;
using Kind = Sensor::Kind;
using sim::MachineProfile;
using sim::testing::profileWith;
using sim::testing::smcKey;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// sp78 bytes for a temperature.
std::string sp78(double celsius) {
  // sp78 holds a signed value in steps of 1/256: 46.5 * 256 = 11904, or 2e80. Going through
  // int16_t gives negatives their two's complement form, so -127 becomes 8100. Values from 128 up
  // do not fit.
  const auto raw = static_cast<std::uint16_t>(static_cast<std::int16_t>(celsius * 256));
  char hex[5];
  std::snprintf(hex, sizeof hex, "%04x", raw);
  return hex;
}

MachineProfile::SMCKey temp(std::string_view key, double celsius) {
  return smcKey(key, "sp78", sp78(celsius));
}

MachineProfile::HIDService hid(std::string name, double celsius) {
  return {nlohmann::json(std::move(name)), celsius};
}

// A simulated machine whose SMC reads go through a recorder.
struct Machine {
  // faulty wraps smc, so smc must be declared before it. The rule captures this, so a Machine must
  // stay where it was built.
  explicit Machine(const MachineProfile& profile) : smc(profile), faulty(smc), hidSystem(profile) {
    faulty.setRule([this](const SMCParam& r) {
      // Only key information requests are recorded. The client caches successful answers, so a
      // known key appears once however often it is read.
      if (r.data8 == SMCParam::keyInformation) {
        // Unpacks the code from its most significant byte, the reverse of keyCode: 0x54433050
        // gives "TC0P".
        const char key[4] = {static_cast<char>(r.key >> 24), static_cast<char>(r.key >> 16),
                             static_cast<char>(r.key >> 8), static_cast<char>(r.key)};
        reads.emplace_back(key, 4);
      }
      return sim::FaultyKernel::Fault::none;
    });
  }
  SnapshotBuilder builder() { return SnapshotBuilder(faulty, hidSystem); }

  sim::SimulatedSMC smc;
  sim::FaultyKernel faulty;
  sim::SimulatedHID hidSystem;
  std::vector<std::string> reads;  // keys asked about, in order (first read of each)
};

TEST(IsCPUKey, CorePatternAndFixedKeys) {
  // "TC0C", "TC7C", "TC0c", "XC9C" and "TC0CX" match the pattern. The others fail it, by a fourth
  // character other than C or c or, in "TCXC", by a third that is no digit, and pass through the
  // fixed table.
  for (const char* key :
       {"TC0C", "TC7C", "TC0c", "XC9C", "TC0CX", "TC0P", "TCXC", "TC0D", "TC0E", "TC0F"}) {
    EXPECT_TRUE(SnapshotBuilderTestPeer::isCPUKey(key)) << key;
  }
  // Near misses: a letter where the digit belongs, too few characters, a lower-case second letter,
  // and "TC0p", which shows that the table lookup is case-sensitive.
  for (const char* key : {"TCAC", "TC0H", "TC0", "", "TCGC", "Tc0C", "TC0p", "TG0D"}) {
    EXPECT_FALSE(SnapshotBuilderTestPeer::isCPUKey(key)) << key;
  }
}

TEST(Sensors, CPUMeanAndHottestComeFirst) {
  // (40 + 60 + 50) / 3 = 50. The hottest key is neither first nor last, so picking an end of the
  // list would fail.
  Machine m(profileWith({temp("TC0P", 40), temp("TC1C", 60), temp("TC2C", 50), temp("TG0P", 45)}));
  auto builder = m.builder();
  EXPECT_THAT(builder.sensors(),
              ElementsAre(Sensor{"CPU", Kind::cpu, 50}, Sensor{"CPU Hottest Core", Kind::cpu, 60},
                          Sensor{"GPU", Kind::gpu, 45}));
}

TEST(Sensors, SingleCPUReadingIsBothMeanAndHottest) {
  Machine m(profileWith({temp("TC0P", 42.5)}));
  EXPECT_THAT(m.builder().sensors(), ElementsAre(Sensor{"CPU", Kind::cpu, 42.5},
                                                 Sensor{"CPU Hottest Core", Kind::cpu, 42.5}));
}

TEST(Sensors, SMCRangeIsOpenFiveToOneThirty) {
  // "flt " 130.0 and 129.9921875 (sp78 stops below 128).
  Machine m(
      profileWith({temp("TC0P", 5.0), smcKey("TC1C", "flt ", "00000243"), temp("TC2C", 5.00390625),
                   smcKey("TC3C", "flt ", "00fe0143"), temp("TC4C", -127)}));
  auto builder = m.builder();
  // Both limits are excluded. 5.00390625 is 5 + 1/256, the smallest sp78 step above the lower
  // limit.
  EXPECT_THAT(SnapshotBuilderTestPeer::readings(builder, SnapshotBuilderTestPeer::cpuKeys(builder)),
              ElementsAre(5.00390625, 129.9921875));

  Machine out(
      profileWith({temp("TC0P", 5.0), smcKey("TC1C", "flt ", "00000243"), temp("TG0D", -127)}));
  EXPECT_THAT(out.builder().sensors(), IsEmpty());
}

TEST(Sensors, GPUKeysFollowEnumerationOrderAndOnlyTheFixedTable) {
  // "TG0T" is enumerated but not in the table; its 90 would lift the mean from (40 + 60 + 50) / 3
  // = 50 to 60.
  Machine m(profileWith({temp("TG0T", 90), temp("TG1D", 40), temp("TGDD", 50), temp("TG0D", 60)}));
  auto builder = m.builder();
  EXPECT_THAT(SnapshotBuilderTestPeer::gpuKeys(builder), ElementsAre("TG1D", "TGDD", "TG0D"));
  EXPECT_THAT(builder.sensors(), ElementsAre(Sensor{"GPU", Kind::gpu, 50}));
}

TEST(Sensors, KeysTheSMCDoesNotEnumerateAreNeverRead) {
  // "#KEY" claims one key, so "TC0P" and "TG0P" are listed but not enumerated.
  Machine m(profileWith({smcKey("#KEY", "ui32", "00000001"), temp("TC0P", 40), temp("TG0P", 40)}));
  // The walk visits index 0 alone, which is "#KEY" itself, so no key starting with "T" is found.
  auto builder = m.builder();
  EXPECT_THAT(builder.sensors(), IsEmpty());
  EXPECT_EQ(m.smc.calls(SMCParam::readBytes, "TC0P"), 0u);
  EXPECT_EQ(m.smc.calls(SMCParam::readBytes, "TG0P"), 0u);
}

// HID services alone give the storage and battery readings: their names decide
// which group a service joins (others are not read), each group's readings are
// averaged, and values outside the SMC's range are kept.
TEST(Sensors, HIDServicesGiveStorageAndBattery) {
  struct Case {
    const char* what;
    std::vector<MachineProfile::HIDService> services;
    std::vector<Sensor> sensors;
  };
  // The odd values expose a wrong match. "NAND battery" joins both groups, making the battery mean
  // (40 + 20 + 30) / 3 = 30, while a 99 from "Batt" or "xNAND" would shift a mean if it were let
  // in.
  const Case cases[] = {
      {"storage and battery only",
       {hid("NAND CH0 temp", 38), hid("gas gauge battery", 30), hid("NAND CH1 temp", 40),
        hid("PMU tdie1", 50)},
       {Sensor{"SSD", Kind::storage, 39}, Sensor{"Battery", Kind::battery, 30}}},
      {"name rules",
       {hid("nand CH0", 60), hid("NAND battery", 40), hid("BATTERY", 20), hid("a BaTtErY b", 30),
        hid("Batt", 99), hid("xNAND", 99)},
       {Sensor{"SSD", Kind::storage, 40}, Sensor{"Battery", Kind::battery, 30}}},
      {"values outside the SMC's range",
       {hid("NAND CH0", 2.5), hid("battery", 140)},
       {Sensor{"SSD", Kind::storage, 2.5}, Sensor{"Battery", Kind::battery, 140}}},
  };
  for (const auto& c : cases) {
    const MachineProfile profile = profileWith({}, c.services);
    sim::SimulatedHID hidSystem(profile);
    // With a null SMC the key lists are empty and readings() returns at once, so only the services
    // can supply values.
    SnapshotBuilder builder(nullptr, ThermalSensors::open(hidSystem));
    EXPECT_EQ(builder.sensors(), c.sensors) << c.what;
  }
}

TEST(Sensors, FallbacksAreReadOnlyWhenHIDGivesNothingForTheGroup) {
  Machine m(
      profileWith({temp("TB0T", 30), temp("TB1T", 32), temp("TH0a", 36)}, {hid("NAND CH0", 41)}));
  auto builder = m.builder();
  EXPECT_THAT(builder.sensors(),
              ElementsAre(Sensor{"SSD", Kind::storage, 41}, Sensor{"Battery", Kind::battery, 31}));
  // Even a key information request would count here, so this proves that the storage fallback was
  // not tried, although "TH0a" is present. Battery has no service and averages 30 and 32.
  for (const char* key : {"TH0x", "TH0a", "TH0b", "TH0P"}) {
    EXPECT_EQ(m.smc.calls(SMCParam::keyInformation, key), 0u) << key;
  }
}

TEST(Sensors, StorageFallbackWithOneReadableKey) {
  // A count of zero leaves the enumeration empty, yet fallback keys are still read because they
  // are asked for by name. "TH0b" is present but unreadable, so it is left out of the mean rather
  // than counted as zero.
  Machine m(profileWith({smcKey("#KEY", "ui32", "00000000"), temp("TH0a", 36),
                         smcKey("TH0b", "sp78", "2400", false)}));
  EXPECT_THAT(m.builder().sensors(), ElementsAre(Sensor{"SSD", Kind::storage, 36}));
}

TEST(Sensors, SMCReadOrderIsCPUThenGPUThenStorageThenBattery) {
  Machine m(profileWith(
      {temp("TB0T", 30), temp("TC1C", 50), temp("TC0P", 40), temp("TG0P", 45), temp("TH0P", 35)}));
  auto builder = m.builder();
  builder.sensors();
  // CPU keys keep enumeration order, so "TC1C" precedes "TC0P". Fallback keys follow their table,
  // and absent ones such as "TH0x" are still asked about.
  EXPECT_THAT(m.reads, ElementsAre("#KEY", "TC1C", "TC0P", "TG0P", "TH0x", "TH0a", "TH0b", "TH0P",
                                   "TB0T", "TB1T", "TB2T"))
      << "the enumeration first, then CPU, GPU, storage and battery keys";
}

TEST(Sensors, KeyListsAreComputedOnceEvenWhenEmpty) {
  Machine m(profileWith(
      {smcKey("#KEY", "ui32", "00000003"), temp("TC0P", 40), temp("TB0T", 30), temp("TG0P", 45)}));
  int failures = 1;
  // Fails the first key information request, which is the one for "#KEY". The counter is touched
  // only by requests of that kind.
  m.faulty.setRule([&](const SMCParam& r) {
    return r.data8 == SMCParam::keyInformation && failures-- > 0
               ? sim::FaultyKernel::Fault::resultByte
               : sim::FaultyKernel::Fault::none;
  });
  auto builder = m.builder();
  // The first call cannot read "#KEY": no CPU or GPU, now or later.
  EXPECT_THAT(builder.sensors(), ElementsAre(Sensor{"Battery", Kind::battery, 30}));
  EXPECT_THAT(builder.sensors(), ElementsAre(Sensor{"Battery", Kind::battery, 30}));
  EXPECT_EQ(m.smc.calls(SMCParam::keyAtIndex), 0u);
  EXPECT_EQ(m.smc.calls(SMCParam::readBytes, "TB0T"), 2u) << "fallbacks are read every call";
}

TEST(Sensors, SteadyStateCostsOneCallPerKey) {
  // Services cover storage and battery so that no fallback is tried. An absent fallback key would
  // cost a key information request on every call, since failures are not cached.
  Machine m(profileWith({temp("TC0P", 40), temp("TC1C", 50), temp("TG0P", 45)},
                        {hid("NAND", 40), hid("battery", 30)}));
  auto builder = m.builder();
  builder.sensors();
  const auto enumerations = m.smc.calls(SMCParam::keyAtIndex);
  m.smc.resetCounts();
  builder.sensors();
  EXPECT_EQ(m.smc.calls(SMCParam::keyAtIndex), 0u);
  EXPECT_EQ(m.smc.calls(SMCParam::keyInformation), 0u);
  // One read for each of the three SMC keys; key lists and key information come from the caches.
  EXPECT_EQ(m.smc.totalCalls(), 3u);
  EXPECT_EQ(enumerations, 3u);
}

}  // namespace

}  // namespace sensor_helper
