/*
 * Checks the value encodings, the stepping of readings and the refusal of bad descriptions, then
 * the parsing of the profile's motion member. The stepping tests read through the SMC client from
 * a simulated controller, while a virtual dispatch supplies the time, so each expected value
 * follows from the seconds advanced. MovingMachine joins these parts: it hands the motion to the
 * controller, starts it on the dispatch and opens the client.
 */
#include "platform/sim/machine_motion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/default/machine_choice.h"
#include "platform/sim/machine_profile.h"
#include "platform/sim/motion_reader.h"
#include "platform/sim/simulated_smc.h"
#include "platform/sim/test_profiles.h"
#include "platform/sim/virtual_dispatch.h"
#include "sensing/smc.h"

namespace sensor_helper {

namespace {

using namespace std::chrono_literals;
using sim::Bytes;
using sim::testing::smcKey;
using ::testing::HasSubstr;

// The first character is the most significant byte. The parameter takes exactly four characters
// and the terminator, so short type names need their trailing space.
constexpr std::uint32_t fourCC(const char (&text)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[3]));
}

TEST(MachineMotion, EncodesEveryTypeAsTheControllerDoes) {
  // 46.6 as sp78 is 11929.6 steps of 1/256, rounded to 11930, or 0x2e9a, which reads back as
  // 46.6015625. The decoded column can be compared exactly, because each type's steps are exact in
  // a double.
  const struct {
    const char* type;
    double value;
    Bytes bytes;
    double decoded;  // what the bytes hold: the value in the type's steps
  } cases[] = {
      {"sp78", 46.5, {0x2e, 0x80}, 46.5},
      {"sp78", -0.5, {0xff, 0x80}, -0.5},
      {"sp78", 46.6, {0x2e, 0x9a}, 46.6015625},
      {"fpe2", 1200, {0x12, 0xc0}, 1200},
      {"fpe2", -5, {0x00, 0x00}, 0},  // held within the type's range
      {"flt ", 4.5, {0x00, 0x00, 0x90, 0x40}, 4.5},
      {"ui8 ", 300, {0xff}, 255},
      {"ui16", 513.4, {0x02, 0x01}, 513},
      {"ui32", 70000, {0x00, 0x01, 0x11, 0x70}, 70000},
      // Rounded to the nearest step, halves away from zero.
      {"ui8 ", 2.5, {0x03}, 3},
      {"ui8 ", 2.4999999999999996, {0x02}, 2},
      {"ui8 ", 0.49999999999999994, {0x00}, 0},
      {"fpe2", 0.625, {0x00, 0x03}, 0.75},
      {"sp78", -1.5 / 256, {0xff, 0xfe}, -2 / 256.0},
      {"sp78", -1.4999999999999998 / 256, {0xff, 0xff}, -1 / 256.0},
      {"ui32", 4294967294.5, {0xff, 0xff, 0xff, 0xff}, 4294967295},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.value));
    // The cast views the literal as an array of five, so every type in the table must be exactly
    // four characters long.
    const std::uint32_t type = fourCC(*reinterpret_cast<const char(*)[5]>(c.type));
    const auto bytes = sim::encodeSMCValue(c.value, type);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, c.bytes);
    EXPECT_EQ(sim::decodeSMCValue(*bytes, type), c.decoded);
    // The reader of the real controller's bytes agrees.
    EXPECT_EQ(SMC::decode(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), type),
              c.decoded);
  }
  // A type with no number in it, a value that is not a number, and one byte where two are needed.
  EXPECT_FALSE(sim::encodeSMCValue(1, fourCC("ch8*")));
  EXPECT_FALSE(sim::encodeSMCValue(NAN, fourCC("sp78")));
  EXPECT_FALSE(sim::decodeSMCValue(Bytes{0x2e}, fourCC("sp78")));
}

// A machine of one CPU temperature, one fan and system power, whose load is
// busy (1) for ten steps of a second and then idle (0) for ten.
struct MovingMachine {
  MovingMachine() : smc(keys()) {
    sim::MotionDescription motion;
    motion.stepSeconds = 1;
    motion.load = std::vector<double>(10, 1.0);
    // Appends ten zeros, so steps 0 to 9 read 1, steps 10 to 19 read 0, and step 20 starts over.
    motion.load.resize(20, 0.0);
    // F0Ac follows TC0P and so has to be listed after it.
    motion.readings = {
        {"TC0P", 40, 80, 2, ""}, {"F0Ac", 1200, 6000, 3, "TC0P"}, {"PSTR", 5, 25, 1, ""}};
    std::string error;
    EXPECT_TRUE(smc.move(motion, &error)) << error;
    // Comes after move(), since motion() is null when there is no accepted motion to start.
    smc.motion()->start(dispatch);
    client = SMC::open(smc);
  }

  static std::vector<sim::MachineProfile::SMCKey> keys() {
    // The bytes hold 1200, 5, 40 and 42. The first three equal their readings' idle levels, so the
    // machine starts at rest; TC0E has no reading and must not move.
    return {smcKey("F0Ac", "fpe2", "12c0"), smcKey("PSTR", "flt ", "0000a040"),
            smcKey("TC0P", "sp78", "2800"), smcKey("TC0E", "sp78", "2a00")};
  }

  // A key that cannot be read becomes NAN, which equals nothing, so a missing value fails the
  // comparisons instead of passing as a number.
  double value(const char* key) { return client->value(key).value_or(NAN); }

  // The client is opened on smc, so it is declared after it and destroyed before it.
  sim::VirtualDispatch dispatch;
  sim::SimulatedSMC smc;
  std::unique_ptr<SMC> client;
};

TEST(MachineMotion, ReadingsFollowTheLoadStepByStepOnTheDispatchClock) {
  MovingMachine m;
  // Step 0: the profile's own bytes, however often it is read.
  EXPECT_EQ(m.value("TC0P"), 40);
  EXPECT_EQ(m.value("F0Ac"), 1200);
  EXPECT_EQ(m.value("PSTR"), 5);
  m.dispatch.advance(999ms);
  EXPECT_EQ(m.value("TC0P"), 40) << "not a step yet";

  // Each second, a step toward 80: 80 - 40 * exp(-n / 2), to sp78's 1/256.
  double fan = 1200;
  for (int n = 1; n <= 10; ++n) {
    // The clock now stands at n seconds and 999 ms, so exactly n steps have been counted.
    m.dispatch.advance(1s);
    const double expected = 80 - 40 * std::exp(-n / 2.0);
    // Under a constant load of 1 the gap to 80 shrinks by exp(-1/2) a step, which gives the closed
    // form. The tolerance is half an sp78 step, the most that rounding can add.
    EXPECT_NEAR(m.value("TC0P"), expected, 1 / 512.0) << "step " << n;
    const double nowFan = m.value("F0Ac");
    EXPECT_GT(nowFan, fan) << "the fan follows the CPU up, step " << n;
    fan = nowFan;
  }
  // Ten steps of one lag each leave 20 * exp(-10), about 0.001, of the gap.
  EXPECT_NEAR(m.value("PSTR"), 25, 0.01) << "power settles within ten lags";
  EXPECT_EQ(m.value("TC0E"), 42) << "a key without motion keeps its bytes";

  // Idle again: everything comes down.
  const double hot = m.value("TC0P");
  m.dispatch.advance(10s);
  // The temperature falls from about 79.7 to about 40.3 in ten idle steps, well past the 30 asked
  // for.
  EXPECT_LT(m.value("TC0P"), hot - 30);
  EXPECT_LT(m.value("F0Ac"), fan);
  EXPECT_NEAR(m.value("PSTR"), 5, 0.01);
  EXPECT_EQ(m.smc.motion()->steps(), 20u);
}

TEST(MachineMotion, TheSameTimeGivesTheSameReadingsHoweverOftenRead) {
  // One machine moves a step per read and the other replays 35 steps in a single read, past the
  // end of the 20-level series. Reading TC0P moves the other readings too, so all three must come
  // out exactly equal.
  MovingMachine often, once;
  for (int i = 0; i < 35; ++i) {
    often.dispatch.advance(1s);
    (void)often.value("TC0P");
  }
  once.dispatch.advance(35s);
  for (const char* key : {"TC0P", "F0Ac", "PSTR"}) {
    EXPECT_EQ(often.value(key), once.value(key)) << key;
  }
}

TEST(MachineMotion, RefusesADescriptionThatDoesNotFitTheMachine) {
  const auto reading = [](std::string key, std::string follows = "") {
    return sim::MotionDescription::Reading{std::move(key), 40, 80, 2, std::move(follows)};
  };
  // Checking stops at the first failure, so each row breaks one rule. In the last row the flat
  // reading is accepted by itself; it is following it that is refused.
  const struct {
    sim::MotionDescription motion;
    const char* message;
  } cases[] = {
      {{1, {0.5}, {reading("TX0P")}}, "readings[0] (\"TX0P\"): the profile lists no such key"},
      {{1, {0.5}, {reading("TC0")}}, "no such key"},
      {{1, {0.5}, {reading("NAME")}}, "its type cannot move"},
      {{1, {0.5}, {reading("LONG")}}, "its type cannot move"},  // a flt of 8 bytes
      {{1, {0.5}, {reading("F0Ac", "TC0P"), reading("TC0P")}}, "follows \"TC0P\", no reading"},
      {{1, {0.5}, {reading("TC0P"), reading("TC0P")}}, "the key moves twice"},
      {{1, {}, {reading("TC0P")}}, "\"load\" needs at least one level"},
      {{1, {0.5, 1.5}, {reading("TC0P")}}, "\"load\" levels must be from 0 to 1"},
      {{0, {0.5}, {reading("TC0P")}}, "\"stepSeconds\" must be from 0.01 to 3600"},
      {{1, {0.5}, {{"TC0P", 40, 80, 0, ""}}}, "\"lagSeconds\""},
      {{1, {0.5}, {{"TC0P", 40, INFINITY, 1, ""}}}, "\"idle\" and \"busy\" must be numbers"},
      {{1, {0.5}, {{"TC0P", 60, 60, 1, ""}, reading("F0Ac", "TC0P")}}, "idle and busy levels"},
  };
  for (const auto& c : cases) {
    // A new controller for each row, so a null motion() at the end speaks for that row alone.
    sim::SimulatedSMC smc(std::vector<sim::MachineProfile::SMCKey>{
        smcKey("F0Ac", "fpe2", "12c0"), smcKey("TC0P", "sp78", "2800"),
        smcKey("NAME", "ch8*", "4142"), smcKey("LONG", "flt ", "0000000000000000")});
    std::string error;
    EXPECT_FALSE(smc.move(c.motion, &error)) << c.message;
    EXPECT_THAT(error, HasSubstr(c.message));
    EXPECT_THAT(error, ::testing::StartsWith("motion: "));
    EXPECT_EQ(smc.motion(), nullptr);
  }
}

TEST(MotionReader, ReadsTheMemberAndSaysWhatIsWrongWithIt) {
  std::string error;
  const auto profile = sim::parseMachineProfile(
      R"({"smc":[],"motion":{"stepSeconds":0.5,"load":[0,1],"x":[],
      "readings":[{"key":"TC0P","idle":40,"busy":80},
                  {"key":"F0Ac","idle":1200,"busy":6000,"lagSeconds":4,"follows":"TC0P"}]}})",
      "inline", &error);
  ASSERT_TRUE(profile) << error;
  ASSERT_TRUE(profile->motion);
  // The first reading gives neither lag nor leader and gets the defaults, 1 and empty; the unknown
  // member "x" is passed over.
  const sim::MotionDescription expected{
      0.5, {0, 1}, {{"TC0P", 40, 80, 1, ""}, {"F0Ac", 1200, 6000, 4, "TC0P"}}};
  EXPECT_EQ(*profile->motion, expected);
  // Here the word stands inside a text value, quotes included, and must not be taken for the
  // member.
  const auto still = sim::parseMachineProfile(R"({"model":"\"motion\""})", "inline", &error);
  ASSERT_TRUE(still) << error;
  EXPECT_FALSE(still->motion);

  // The last row's 1e400 is beyond a double's range and is reported against the document, not the
  // motion.
  const struct {
    const char* motion;
    const char* message;
  } bad[] = {
      {"[]", "inline: motion: not an object"},
      {R"({"readings":[]})", "inline: motion: \"load\" is not a list of levels"},
      {R"({"load":[0.5,"high"]})", "\"load\" holds something that is not a number"},
      {R"({"load":[1],"stepSeconds":"1"})", "\"stepSeconds\" is not a number"},
      {R"({"load":[1],"readings":{}})", "\"readings\" is not a list"},
      {R"({"load":[1],"readings":[7]})", "readings[0] is not an object"},
      {R"({"load":[1],"readings":[{"idle":1,"busy":2}]})", "readings[0]: \"key\" is not text"},
      {R"({"load":[1],"readings":[{"key":"TC0P","busy":2}]})", "(\"TC0P\"): \"idle\" and"},
      {R"({"load":[1],"readings":[{"key":"TC0P","idle":1,"busy":2,"lagSeconds":null}]})",
       "\"lagSeconds\" a number"},
      {R"({"load":[1],"readings":[{"key":"TC0P","idle":1,"busy":2,"follows":3}]})",
       "\"follows\" is not text"},
      {R"({"load":[1e400]})", "inline: document: "},
  };
  for (const auto& [motion, message] : bad) {
    // Each row's text is spliced in as the member's value, so it must be well-formed JSON by
    // itself for the motion checks to be reached.
    const std::string text = std::string(R"({"smc":[],"motion":)") + motion + "}";
    EXPECT_FALSE(sim::parseMachineProfile(text, "inline", &error)) << text;
    EXPECT_THAT(error, HasSubstr(message)) << text;
  }
}

TEST(MotionReader, OnlyTheMovingProfileMoves) {
  std::string error;
  const std::string machines = std::string(SOURCE_DIR) + "/machines/";
  const auto moving = platform::loadMachineProfile(machines + "moving-laptop.json", &error);
  ASSERT_TRUE(moving) << error;
  ASSERT_TRUE(moving->motion);
  sim::SimulatedSMC smc(*moving);
  // Parsing alone does not compare readings with the key list; move() shows that the file's motion
  // fits its own keys.
  EXPECT_TRUE(smc.move(*moving->motion, &error)) << error;
  for (const char* still : {"default.json", "macbookair7-2.json", "macmini8-1.json"}) {
    const auto profile = platform::loadMachineProfile(machines + still, &error);
    ASSERT_TRUE(profile) << error;
    EXPECT_FALSE(profile->motion) << still;
  }
  // The compiled-in machine is built from its model, keys and services, with no motion set.
  EXPECT_FALSE(sim::defaultMachine().motion);
}

}  // namespace

}  // namespace sensor_helper
