/*
 * Checks fan and power snapshots against simulated hardware, with keys given as raw SMC bytes in
 * hex. A test builds a profile of keys, wraps it in a Machine, takes a builder from it and
 * compares the result with hand-decoded values. Several tests also count the calls that reached
 * the simulated SMC, which shows where the builder stops looking and that it keeps no values
 * between calls. The Machine has to stay alive while its builder is in use.
 */
#include "sensing/snapshot_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/sim/simulated_hid.h"
#include "platform/sim/simulated_smc.h"
#include "platform/sim/test_profiles.h"

namespace sensor_helper {

namespace {

using Fan = sensor_helper::HelperSnapshot::Fan;
using Power = sensor_helper::HelperSnapshot::Power;
using sim::SimulatedHID;
using sim::SimulatedSMC;
using sim::testing::profileWith;
using sim::testing::smcKey;
using ::testing::ElementsAre;

// Bytes are in little-endian order, low byte first, so this is the float with the bits 0x7fc00000.
constexpr const char* kNaN = "0000c07f";  // "flt " quiet NaN
constexpr const char* kInf = "0000807f";  // "flt " +infinity

// Both simulators are made from one profile and live here because the builder's temperature reader
// keeps a reference to `hid`, not a copy. Declare the Machine before the builder so that it is
// destroyed after it.
struct Machine {
  explicit Machine(const sim::MachineProfile& profile) : smc(profile), hid(profile) {}
  SnapshotBuilder builder() { return SnapshotBuilder(smc, hid); }
  SimulatedSMC smc;
  SimulatedHID hid;
};

// Copies the float in host byte order, which matches the two constants above on a little-endian
// host: 1.0f is 0x3f800000 and gives "0000803f". The buffer holds eight digits and the terminator.
std::string fltHex(float value) {
  unsigned char bytes[4];
  std::memcpy(bytes, &value, 4);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return hex;
}

// Null sources stand for hardware that could not be opened; all three queries must still answer,
// with empty results.
TEST(Fans, WithoutSMCThereAreNoFansAndNoPower) {
  SnapshotBuilder builder(nullptr, nullptr);
  EXPECT_TRUE(builder.fans().empty());
  EXPECT_EQ(builder.power(), Power{});
  EXPECT_TRUE(builder.sensors().empty());
}

// F0Ac holds a good speed here, so an empty list can come only from the count. The zero lookups of
// F0Ac show that the loop never started.
TEST(Fans, CountUnreadableOrZeroReadsNoFanKey) {
  for (const char* count : {"00", ""}) {
    Machine m(profileWith({smcKey("F0Ac", "fpe2", "1c20"), smcKey("FNum", "ui8 ", count)}));
    auto builder = m.builder();
    EXPECT_TRUE(builder.fans().empty());
    EXPECT_EQ(m.smc.calls(SMCParam::keyInformation, "F0Ac"), 0u);
  }
}

// An fpe2 value is a big-endian integer divided by 4: 12c0 is 4800, so 1200 rpm, and 5000 is
// 20480, so 5120 rpm. Fan 0 has a minimum but no current speed and is left out, while the others
// keep their own index. Fan 3 stays because a speed of 0 is still a reading.
TEST(Fans, MissingCurrentSpeedSkipsTheFanAndOtherKeysDefaultToZero) {
  Machine m(profileWith({
      smcKey("F0Mn", "fpe2", "0400"),
      smcKey("F1Ac", "fpe2", "12c0"),
      smcKey("F2Ac", "fpe2", "1c20"),
      smcKey("F2Mn", "fpe2", "0400"),
      smcKey("F2Mx", "fpe2", "5000"),
      smcKey("F2Tg", "flt ", fltHex(1900)),
      smcKey("F3Ac", "fpe2", "0000"),
      smcKey("FNum", "flt ", fltHex(4.9f)),
  }));
  auto builder = m.builder();
  EXPECT_THAT(builder.fans(), ElementsAre(Fan{1, 1200, 0, 0, 0}, Fan{2, 1800, 256, 5120, 1900},
                                          Fan{3, 0, 0, 0, 0}));
  EXPECT_EQ(m.smc.calls(SMCParam::keyInformation, "F0Mn"), 0u) << "fan 0 stops at F0Ac";
  EXPECT_EQ(m.smc.calls(SMCParam::keyInformation, "F4Ac"), 0u) << "4.9 tries indices 0 to 3";
}

// The count is checked for being finite and positive, then capped at 10 while still a double.
// Capping before the conversion to int matters for 3e38, which no int can hold. The ui8 case 0c is
// 12 and also ends at 10.
TEST(Fans, StrangeCountsAreBounded) {
  struct Case {
    std::string type, hex;
    std::size_t fans;
  };
  const Case cases[] = {
      {"flt ", fltHex(-2), 0},  {"flt ", kNaN, 0},           {"flt ", kInf, 0},
      {"ui32", "ffffffff", 10}, {"flt ", fltHex(3e38f), 10}, {"ui8 ", "0c", 10},
  };
  for (const auto& c : cases) {
    // All ten possible fans exist, so the size of the result is set by the count alone.
    std::vector<sim::MachineProfile::SMCKey> keys;
    keys.reserve(11);
    for (int i = 0; i < 10; ++i)
      keys.push_back(smcKey("F" + std::to_string(i) + "Ac", "fpe2", "1000"));
    keys.push_back(smcKey("FNum", c.type, c.hex));
    Machine m(profileWith(keys));
    auto builder = m.builder();
    EXPECT_EQ(builder.fans().size(), c.fans) << c.type << c.hex;
    // The bound is 52 calls: two for FNum (information and bytes), and five per fan, being two for
    // the present Ac key and one lookup each for the absent Mn, Mx and Tg.
    EXPECT_LE(m.smc.totalCalls(), 2u + 10 * 5) << c.type << c.hex;
  }
}

// A NaN current speed drops fan 0 altogether, whereas an infinite minimum or NaN maximum on fan 1
// falls back to 0 and leaves its good values alone.
TEST(Fans, NonFiniteSpeedsCountAsUnreadable) {
  Machine m(profileWith({
      smcKey("F0Ac", "flt ", kNaN),
      smcKey("F1Ac", "flt ", fltHex(2000)),
      smcKey("F1Mn", "flt ", kInf),
      smcKey("F1Mx", "flt ", kNaN),
      smcKey("F1Tg", "flt ", fltHex(2100)),
      smcKey("FNum", "ui8 ", "02"),
      smcKey("PDTR", "flt ", kInf),
      smcKey("PSTR", "flt ", kNaN),
      smcKey("TC0P", "sp78", "3000"),
  }));
  auto builder = m.builder();
  EXPECT_THAT(builder.fans(), ElementsAre(Fan{1, 2000, 0, 0, 2100}));
  // Infinity would pass the test for a positive value, so it must be rejected as not finite before
  // that test.
  EXPECT_EQ(builder.power(), Power{});
  // The document still encodes, temperatures included.
  sensor_helper::HelperSnapshot s{1, "1.0", builder.sensors(), builder.fans(), builder.power()};
  EXPECT_EQ(s.sensors.size(), 2u);
  EXPECT_TRUE(sensor_helper::writeSnapshot(s, sensor_helper::JSONStyle::compact));
}

// An sp78 value is a signed big-endian number divided by 256: 0080 is 128, so 0.5, and 0a00 is
// 2560, so 10. Zero and negative values leave the field absent, and one absent field does not
// affect the other.
TEST(Power, OnlyPositiveValuesArePresent) {
  struct Case {
    std::string pstr, pdtr;
    Power expected;
  };
  const Case cases[] = {
      {"0000", "0080", {std::nullopt, 0.5}},
      {fltHex(-3), "", {std::nullopt, std::nullopt}},
      {"0a00", "", {10.0, std::nullopt}},
      {"", "1e00", {std::nullopt, 30.0}},
  };
  for (const auto& c : cases) {
    std::vector<sim::MachineProfile::SMCKey> keys;
    if (!c.pdtr.empty()) keys.push_back(smcKey("PDTR", "sp78", c.pdtr));
    // Eight hex digits are the four bytes of a float, four digits the two bytes of an sp78 value;
    // an empty string in the table leaves the key out of the profile.
    if (!c.pstr.empty())
      keys.push_back(smcKey("PSTR", c.pstr.size() == 8 ? "flt " : "sp78", c.pstr));
    Machine m(profileWith(keys));
    EXPECT_EQ(m.builder().power(), c.expected) << c.pstr << " " << c.pdtr;
  }
}

// The bytes change between two calls on the same builder. The second call must see 3.0, and two
// byte reads per key confirm that power values are not cached.
TEST(Power, ReadsSystemBeforeAdapterEveryCall) {
  Machine m(profileWith({smcKey("PDTR", "sp78", "0100"), smcKey("PSTR", "sp78", "0200")}));
  auto builder = m.builder();
  builder.power();
  m.smc.setBytes("PSTR", {0x03, 0x00});
  EXPECT_EQ(builder.power().system, 3.0);
  EXPECT_EQ(m.smc.calls(SMCParam::readBytes, "PSTR"), 2u);
  EXPECT_EQ(m.smc.calls(SMCParam::readBytes, "PDTR"), 2u);
}

}  // namespace

}  // namespace sensor_helper
