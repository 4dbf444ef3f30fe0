/*
 * Checks the JSON contract of snapshots and version records by comparing written text with exact
 * strings and reading literal documents back. Key order, whitespace and number spelling therefore
 * count as behaviour. Write cases build a snapshot in memory, mainly through sample(). The failure
 * and unknown-member cases edit one place in a known good document, then look at the result and
 * the error text. One round-trip case ties the two directions together, and no case depends on
 * another having run.
 */
#include "contract/helper_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sensor_helper {

namespace {

using Kind = sensor_helper::HelperSnapshot::Sensor::Kind;
using ::testing::HasSubstr;

// The fractions here (50.25, 12.5, 1250.5) are exact in binary, so their decimal text is
// predictable. power.adapter stays unset, which lets the write cases show that an absent reading
// is left out.
sensor_helper::HelperSnapshot sample() {
  sensor_helper::HelperSnapshot s;
  s.protocolVersion = 1;
  s.helperVersion = "1.0";
  s.sensors = {{"CPU", Kind::cpu, 50.25}, {"SSD", Kind::storage, 39}};
  s.fans = {{1, 1200, 1000, 6000, 1250.5}};
  s.power.system = 12.5;
  return s;
}

TEST(Kind, TextFormsAreExactAndCaseSensitive) {
  for (Kind k : {Kind::cpu, Kind::gpu, Kind::storage, Kind::battery, Kind::other}) {
    EXPECT_EQ(sensor_helper::kindFromText(toText(k)), k);
  }
  EXPECT_EQ(toText(Kind::storage), "storage");
  // "cpu " with its trailing space shows that text is matched whole, without trimming.
  for (const char* bad : {"CPU", "Cpu", "fan", "", "cpu "}) {
    EXPECT_FALSE(sensor_helper::kindFromText(bad)) << bad;
  }
}

TEST(WriteSnapshot, CompactKeepsRecordOrder) {
  // Whole-valued doubles keep a fraction (39 is written as 39.0), while protocolVersion and index
  // are written as plain integers. A change in either spelling breaks this comparison.
  EXPECT_EQ(
      sensor_helper::writeSnapshot(sample(), sensor_helper::JSONStyle::compact),
      R"({"protocolVersion":1,"helperVersion":"1.0","sensors":[)"
      R"({"name":"CPU","kind":"cpu","celsius":50.25},{"name":"SSD","kind":"storage","celsius":39.0}],)"
      R"("fans":[{"index":1,"rpm":1200.0,"minRPM":1000.0,"maxRPM":6000.0,"targetRPM":1250.5}],)"
      R"("power":{"system":12.5}})");
}

// Sorting reaches nested objects: within a fan, maxRPM comes before minRPM and rpm. Array elements
// keep their snapshot order.
TEST(WriteSnapshot, PrettySortedOrdersEveryObjectsKeys) {
  const auto text = sensor_helper::writeSnapshot(sample(), sensor_helper::JSONStyle::prettySorted);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "fans": [
    {
      "index": 1,
      "maxRPM": 6000.0,
      "minRPM": 1000.0,
      "rpm": 1200.0,
      "targetRPM": 1250.5
    }
  ],
  "helperVersion": "1.0",
  "power": {
    "system": 12.5
  },
  "protocolVersion": 1,
  "sensors": [
    {
      "celsius": 50.25,
      "kind": "cpu",
      "name": "CPU"
    },
    {
      "celsius": 39.0,
      "kind": "storage",
      "name": "SSD"
    }
  ]
})");
}

// Empty lists and an empty power object must still be written, because the reader rejects a
// document in which fans or power is missing.
TEST(WriteSnapshot, EmptySnapshotWritesEmptyContainers) {
  sensor_helper::HelperSnapshot s;
  s.protocolVersion = 1;
  s.helperVersion = "1.0";
  EXPECT_EQ(sensor_helper::writeSnapshot(s, sensor_helper::JSONStyle::compact),
            R"({"protocolVersion":1,"helperVersion":"1.0","sensors":[],"fans":[],"power":{}})");
}

TEST(WriteSnapshot, AnyNonFiniteNumberFailsTheWholeDocument) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One copy for each floating-point field, so a field left out of the writer's check shows up by
  // its index in the failure output. JSON has no spelling for NaN or infinity, and writing null
  // instead would lose data silently: the reader takes a null power.system as absent.
  std::vector<sensor_helper::HelperSnapshot> bad(7, sample());
  bad[0].sensors[1].celsius = nan;
  bad[1].fans[0].rpm = inf;
  bad[2].fans[0].minRPM = -inf;
  bad[3].fans[0].maxRPM = nan;
  bad[4].fans[0].targetRPM = nan;
  bad[5].power.system = nan;
  bad[6].power.adapter = inf;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(sensor_helper::writeSnapshot(bad[i], sensor_helper::JSONStyle::compact)) << i;
    EXPECT_FALSE(sensor_helper::writeSnapshot(bad[i], sensor_helper::JSONStyle::prettySorted)) << i;
  }
}

TEST(WriteSnapshot, TextThatIsNotUTF8FailsInsteadOfThrowing) {
  sensor_helper::HelperSnapshot s = sample();
  // The byte 0xFF never occurs in UTF-8. The space after it also ends the hex escape, which would
  // otherwise swallow any hex digits that followed.
  s.sensors[0].name = "bad \xff name";
  EXPECT_FALSE(sensor_helper::writeSnapshot(s, sensor_helper::JSONStyle::compact));
}

TEST(ReadSnapshot, RoundTripsBothStyles) {
  sensor_helper::HelperSnapshot s = sample();
  // Sets the member that sample() leaves out, so both power readings make the trip. The comparison
  // is exact, so -1e-3, which has no exact binary form, also requires the writer to emit enough
  // digits to restore the same double.
  s.power.adapter = 0.5;
  s.sensors.push_back({"Battery", Kind::battery, -1e-3});
  for (sensor_helper::JSONStyle style :
       {sensor_helper::JSONStyle::compact, sensor_helper::JSONStyle::prettySorted}) {
    auto text = sensor_helper::writeSnapshot(s, style);
    ASSERT_TRUE(text);
    EXPECT_EQ(sensor_helper::readSnapshot(*text), s);
  }
}

TEST(ReadSnapshot, AcceptsWhatTheRulesAllow) {
  // Covers the freedom a reader must allow: members in any order, unknown members, and numbers in
  // any JSON spelling. An index of 2.0 reads as 2 and 1e2 as 100, since both are whole. Protocol
  // version 7 is accepted too, so judging the version is left to the caller.
  const auto s = sensor_helper::readSnapshot(R"({"extra":[1,{"x":null}],"power":{"system":null},
      "fans":[{"index":2.0,"rpm":1200,"minRPM":1e3,"maxRPM":6000.5,"targetRPM":-1,"more":true},
              {"index":1e2,"rpm":0,"minRPM":0,"maxRPM":0,"targetRPM":0}],
      "sensors":[{"celsius":40,"kind":"gpu","name":"GPU","unit":"C"}],
      "helperVersion":"9.9","protocolVersion":7})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->protocolVersion, 7);
  EXPECT_EQ(s->helperVersion, "9.9");
  ASSERT_EQ(s->fans.size(), 2u);
  EXPECT_EQ(s->fans[0].index, 2);
  EXPECT_EQ(s->fans[0].rpm, 1200.0);
  EXPECT_EQ(s->fans[0].minRPM, 1000.0);
  EXPECT_EQ(s->fans[1].index, 100);
  EXPECT_EQ(s->sensors,
            (std::vector<sensor_helper::HelperSnapshot::Sensor>{{"GPU", Kind::gpu, 40}}));
  EXPECT_EQ(s->power, sensor_helper::HelperSnapshot::Power{});
}

TEST(ReadSnapshot, PowerMembersAreOptional) {
  // The text stops right after the power key; the lambda below supplies its value and the brace
  // that closes the document.
  const char* base =
      R"({"protocolVersion":1,"helperVersion":"1.0","sensors":[],"fans":[],"power":)";
  auto read = [&](const char* power) {
    return sensor_helper::readSnapshot(std::string(base) + power + "}");
  };
  EXPECT_EQ(read("{}")->power, sensor_helper::HelperSnapshot::Power{});
  EXPECT_EQ(read(R"({"adapter":3})")->power,
            (sensor_helper::HelperSnapshot::Power{std::nullopt, 3.0}));
  EXPECT_EQ(read(R"({"system":null,"adapter":null})")->power,
            sensor_helper::HelperSnapshot::Power{});
  // A null reading counts as absent, but a string is not converted to a number, and power itself
  // must be an object even when it holds nothing.
  EXPECT_FALSE(read(R"({"system":"12"})"));
  EXPECT_FALSE(read("null"));
  EXPECT_FALSE(read("[]"));
}

// Each case breaks one rule; the error names the member at fault.
TEST(ReadSnapshot, EveryFailureNamesTheMember) {
  const std::string good =
      R"({"protocolVersion":1,"helperVersion":"1.0","sensors":[{"name":"CPU","kind":"cpu","celsius":40}],)"
      R"("fans":[{"index":0,"rpm":1,"minRPM":2,"maxRPM":3,"targetRPM":4}],"power":{}})";
  // If the unedited document did not read, every case below could fail for a reason other than its
  // own edit.
  ASSERT_TRUE(sensor_helper::readSnapshot(good));
  // Replaces the first occurrence only. The searched text must exist in the document, since
  // replace throws std::out_of_range when given the position of a failed find.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string document;
    std::string mentions;
  };
  // The two long version numbers lie one step outside the signed 64-bit range, above and below. In
  // the case that turns sensors into an object, the extra opening brace needs the appended closing
  // one, and fans and power end up inside sensors; the error must still name sensors rather than
  // the members now missing from the top level.
  const Case cases[] = {
      {"[]", "document"},
      {"", "not"},
      {"{\"protocolVersion\":1", "not"},
      {good + "x", "not"},
      {with(R"("protocolVersion":1)", R"("protocolVersion":2.5)"), "protocolVersion"},
      {with(R"("protocolVersion":1)", R"("protocolVersion":9223372036854775808)"),
       "protocolVersion"},
      {with(R"("protocolVersion":1)", R"("protocolVersion":-9223372036854775809)"),
       "protocolVersion"},
      {with(R"("protocolVersion":1)", R"("protocolVersion":"1")"), "protocolVersion"},
      {with(R"("protocolVersion":1,)", ""), "protocolVersion"},
      {with(R"("helperVersion":"1.0")", R"("helperVersion":null)"), "helperVersion"},
      {with(R"("helperVersion":"1.0")", R"("helperVersion":1.0)"), "helperVersion"},
      {with(R"("kind":"cpu")", R"("kind":"CPU")"), "sensors[0].kind"},
      {with(R"("kind":"cpu")", R"("kind":"fan")"), "sensors[0].kind"},
      {with(R"("name":"CPU",)", ""), "sensors[0].name"},
      {with(R"("celsius":40)", R"("celsius":"40")"), "sensors[0].celsius"},
      {with(R"("celsius":40)", R"("celsius":1e400)"), "1e400"},
      {with(R"([{"name")", R"([7,{"name")"), "sensors[0]"},
      {with(R"("sensors":[)", R"("sensors":{"a":[)") + "}", "sensors: expected an array"},
      {with(R"("index":0)", R"("index":2.5)"), "fans[0].index"},
      {with(R"("index":0)", R"("index":true)"), "fans[0].index"},
      {with(R"("targetRPM":4)", R"("targetRPM":null)"), "fans[0].targetRPM"},
      {with(R"(,"fans":[{"index":0,"rpm":1,"minRPM":2,"maxRPM":3,"targetRPM":4}])", ""), "fans"},
      {with(R"(,"power":{})", ""), "power"},
      {with(R"("power":{})", R"("power":null)"), "power"},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, so text left by an earlier failure cannot satisfy the match.
    std::string error;
    EXPECT_FALSE(sensor_helper::readSnapshot(c.document, &error)) << c.document;
    EXPECT_THAT(error, HasSubstr(c.mentions)) << c.document;
  }
}

// Members the reader does not know are skipped at every level, whatever they
// hold: numbers beyond the range of a double included.
TEST(ReadSnapshot, UnknownMembersAreSkippedWhateverTheyHold) {
  const std::string good =
      R"({"protocolVersion":1,"helperVersion":"1.0","sensors":[{"name":"CPU","kind":"cpu","celsius":40}],)"
      R"("fans":[{"index":0,"rpm":1,"minRPM":2,"maxRPM":3,"targetRPM":4}],"power":{"system":5}})";
  const auto expected = sensor_helper::readSnapshot(good);
  ASSERT_TRUE(expected);
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The edits put an unknown member at the top level, in a sensor, in a fan and in power. Each
  // holds a number past the largest double, about 1.8e308; the 400 nines do so without an
  // exponent.
  for (const std::string& document : {
           with("{\"protocolVersion\"", R"({"future":1e400,"protocolVersion")"),
           with(R"("celsius":40)", R"("celsius":40,"spread":-1e400)"),
           with(R"("targetRPM":4)", R"("targetRPM":4,"limits":[1e999,{"x":1E+400}])"),
           with(R"("system":5)", R"("system":5,"peak":)" + std::string(400, '9')),
           with(R"("power")", R"("later":{"deep":[[1e400]]},"power")"),
       }) {
    std::string error;
    EXPECT_EQ(sensor_helper::readSnapshot(document, &error), expected) << document << ": " << error;
    // The version reader gets the full snapshot, where sensors, fans and power are themselves
    // members it has to skip.
    EXPECT_EQ(sensor_helper::readVersionInfo(document, &error),
              (sensor_helper::HelperVersionInfo{1, "1.0"}))
        << error;
  }
}

TEST(VersionInfo, WritesAndReads) {
  const sensor_helper::HelperVersionInfo info{1, "1.0"};
  auto text = sensor_helper::writeVersionInfo(info, sensor_helper::JSONStyle::compact);
  EXPECT_EQ(text, R"({"protocolVersion":1,"helperVersion":"1.0"})");
  EXPECT_EQ(sensor_helper::readVersionInfo(*text), info);
  std::string error;
  EXPECT_FALSE(sensor_helper::readVersionInfo(R"({"protocolVersion":1})", &error));
  EXPECT_THAT(error, HasSubstr("helperVersion"));
  EXPECT_FALSE(sensor_helper::readVersionInfo(R"({"protocolVersion":1.5,"helperVersion":"1"})"));
}

}  // namespace

// Parse errors read as plain text: a position and what was wrong, without the
// JSON library's exception ids.
TEST(ReadSnapshotErrors, NameThePlaceInPlainWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "not JSON: line 1, column 1: unexpected end of input"},
      {"{\"a\":tru", "not JSON: line 1, column 9: invalid literal"},
      {"{\n\"a\":\"\xff\"}", "not JSON: line 2, column 6: invalid string: ill-formed UTF-8 byte"},
  };
  for (const auto& [text, expected] : cases) {
    std::string error;
    EXPECT_FALSE(sensor_helper::readSnapshot(text, &error));
    // Only the start is compared, because the library may add details such as the last text read.
    EXPECT_TRUE(error.starts_with(expected)) << error;
    EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
    EXPECT_EQ(error.find(" - "), std::string::npos) << error;
  }
}

}  // namespace sensor_helper
