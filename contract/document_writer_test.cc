/*
 * Checks the document writer byte for byte against the JSON library: a snapshot is built again as
 * a library tree, dumped, and compared with what writeSnapshot gives. Two absent results count as
 * a match, so refusals are compared as well as bytes. The member order comes from the tree type
 * and the layout from the dump, and each test runs through both styles. Inputs are variations of
 * one full sample, an empty snapshot or seeded random records; the last two tests cover version
 * documents and direct calls on the writer.
 */
#include "contract/document_writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "contract/helper_snapshot.h"

namespace sensor_helper {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Kind = HelperSnapshot::Sensor::Kind;

// The documents as the JSON library's own tree and dump give them: the bytes
// the writer must reproduce. J is ordered_json (record order) or json (sorted).
template <typename J>
J referenceValue(const HelperSnapshot& snapshot) {
  J sensors = J::array();
  for (const auto& sensor : snapshot.sensors) {
    J object = J::object();
    // Assignment order fixes the member order in ordered_json, so it has to follow the writer's
    // compact output. The json type sorts the keys itself, putting "celsius" before "kind" and
    // "name".
    object["name"] = sensor.name;
    object["kind"] = std::string(toText(sensor.kind));
    object["celsius"] = sensor.celsius;
    sensors.push_back(std::move(object));
  }
  J fans = J::array();
  for (const auto& fan : snapshot.fans) {
    J object = J::object();
    object["index"] = fan.index;
    object["rpm"] = fan.rpm;
    object["minRPM"] = fan.minRPM;
    object["maxRPM"] = fan.maxRPM;
    object["targetRPM"] = fan.targetRPM;
    fans.push_back(std::move(object));
  }
  // Made an object explicitly: a default J is null, and a snapshot with no power readings would
  // dump null where the writer gives {}.
  J power = J::object();
  if (snapshot.power.system) power["system"] = *snapshot.power.system;
  if (snapshot.power.adapter) power["adapter"] = *snapshot.power.adapter;
  J document = J::object();
  document["protocolVersion"] = snapshot.protocolVersion;
  document["helperVersion"] = snapshot.helperVersion;
  document["sensors"] = std::move(sensors);
  document["fans"] = std::move(fans);
  document["power"] = std::move(power);
  return document;
}

// An indent of 2 gives line breaks and nesting, -1 a single line without whitespace. The strict
// handler throws on a text that is not UTF-8, and the catch turns that into the absent result the
// writer is expected to give.
template <typename J>
std::optional<std::string> referenceDump(const J& document, JSONStyle style) {
  try {
    return document.dump(style == JSONStyle::prettySorted ? 2 : -1, ' ', false,
                         json::error_handler_t::strict);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Tree type and indent must be picked from the same style: only the sorting json gives the pretty
// form its ascending keys.
std::optional<std::string> reference(const HelperSnapshot& snapshot, JSONStyle style) {
  if (style == JSONStyle::prettySorted) return referenceDump(referenceValue<json>(snapshot), style);
  return referenceDump(referenceValue<ordered_json>(snapshot), style);
}

// Doubles at the edges of the library's formatting: signed zero, the fixed
// and exponent thresholds, integral values, the extremes of the range.
const double kEdgeNumbers[] = {0.0,
                               -0.0,
                               1.0,
                               -1.5,
                               2000.0,
                               50.25,
                               0.1,
                               0.0001,
                               0.00001,
                               1e-5 * 3,
                               123456789012345.0,
                               1e15,
                               1e16,
                               1e17,
                               123456789012345678.0,
                               9007199254740993.0,
                               1.0 / 3.0,
                               DBL_MIN,
                               std::numeric_limits<double>::denorm_min(),
                               DBL_MAX,
                               -DBL_MAX,
                               6.02214076e23,
                               -1e-300};

// Texts the escaping treats differently: plain, quotes and backslashes, the
// short escapes, other control bytes, DEL, multi-byte UTF-8, and byte runs
// that are not UTF-8 (stray, truncated, overlong, a surrogate).
const std::string_view kEdgeTexts[] = {"CPU",
                                       "",
                                       "say \"hi\"",
                                       "back\\slash",
                                       "tab\tline\nret\rbs\bff\f",
                                       std::string_view("nul\0byte", 8),
                                       "\x01\x1f",
                                       "del\x7f",
                                       "/slash/",
                                       "Temp \u00b0C",
                                       "\xe6\xb8\xa9\xe5\xba\xa6",
                                       "\xf0\x9f\x94\xa5",
                                       "bad \xff name",
                                       "cut \xc3",
                                       "over \xc0\x80",
                                       "half \xed\xa0\x80"};

// Fills every field with a writable value, so that a test can alter a few and know that any
// refusal comes from those.
HelperSnapshot withEverything() {
  HelperSnapshot s;
  s.protocolVersion = 1;
  s.helperVersion = "1.0";
  s.sensors = {{"CPU", Kind::cpu, 50.25}, {"GPU", Kind::gpu, 0}, {"SSD", Kind::storage, 39}};
  s.fans = {{0, 1200, 1000, 6000, 1250.5}, {-7, 0, -0.0, 1e16, 0.1}};
  s.power.system = 12.5;
  s.power.adapter = 60;
  return s;
}

const JSONStyle kStyles[] = {JSONStyle::compact, JSONStyle::prettySorted};

TEST(DocumentWriter, EveryEdgeNumberIsWrittenAsTheLibraryDumpsIt) {
  for (JSONStyle style : kStyles) {
    for (double number : kEdgeNumbers) {
      HelperSnapshot s = withEverything();
      // The number passes through a list element, a fan and an optional member. The negated copy
      // also runs 0.0 as -0.0.
      s.sensors[1].celsius = number;
      s.fans[1].targetRPM = -number;
      s.power.adapter = number;
      EXPECT_EQ(writeSnapshot(s, style), reference(s, style)) << number;
    }
  }
}

TEST(DocumentWriter, EveryEdgeTextIsEscapedOrRefusedAsTheLibraryDoes) {
  for (JSONStyle style : kStyles) {
    for (std::string_view text : kEdgeTexts) {
      HelperSnapshot s = withEverything();
      // Tries the text inside a list first, then at the top level. For "cut \xc3" both sides are
      // absent, so a writer that returned a partial document would fail here.
      s.sensors[2].name = std::string(text);
      const auto expected = reference(s, style);
      EXPECT_EQ(writeSnapshot(s, style), expected) << text;
      s = withEverything();
      s.helperVersion = std::string(text);
      EXPECT_EQ(writeSnapshot(s, style), reference(s, style)) << text;
    }
  }
}

TEST(DocumentWriter, ShapesOfEveryContainerMatchTheLibrary) {
  // With no records and no readings this gives [] twice and {} once. The others leave one power
  // member, no fans or a single sensor, the cases where separators and line breaks differ.
  HelperSnapshot empty;
  HelperSnapshot onlySystem = withEverything();
  onlySystem.power.adapter.reset();
  onlySystem.fans.clear();
  HelperSnapshot onlyAdapter = withEverything();
  onlyAdapter.power.system.reset();
  onlyAdapter.sensors.resize(1);
  HelperSnapshot extremes = withEverything();
  extremes.protocolVersion = std::numeric_limits<std::int64_t>::min();
  extremes.fans[0].index = std::numeric_limits<std::int64_t>::max();
  for (JSONStyle style : kStyles) {
    for (const HelperSnapshot* s : {&empty, &onlySystem, &onlyAdapter, &extremes}) {
      const auto expected = reference(*s, style);
      // Two absent results would compare equal and prove nothing, and the failure message below
      // dereferences the reference.
      ASSERT_TRUE(expected);
      EXPECT_EQ(writeSnapshot(*s, style), expected) << *expected;
    }
  }
}

// Many snapshots of random readings and names, against the library's dump.
TEST(DocumentWriter, RandomSnapshotsMatchTheLibrary) {
  std::mt19937_64 random(20261217);
  std::uniform_int_distribution<int> count(0, 6);
  std::uniform_int_distribution<int> exponent(-320, 308);
  std::uniform_real_distribution<double> mantissa(-10, 10);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kEdgeTexts) - 1);
  std::uniform_int_distribution<int> kind(0, 4);
  auto reading = [&]() {
    // About one reading in four is a whole value no larger than 10000 in size, which keeps the
    // ".0" form in play.
    if (random() % 4 == 0) return std::round(mantissa(random) * 1000);
    return mantissa(random) * std::pow(10.0, exponent(random));
  };
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    HelperSnapshot s;
    s.protocolVersion = static_cast<std::int64_t>(random());
    s.helperVersion = std::string(kEdgeTexts[pick(random)]);
    for (int i = count(random); i > 0; --i) {
      s.sensors.push_back(
          {std::string(kEdgeTexts[pick(random)]), static_cast<Kind>(kind(random)), reading()});
    }
    for (int i = count(random); i > 0; --i) {
      // The right shift keeps the sign and varies the size: a shift of 0 leaves all 64 bits, a
      // shift of 63 only 0 or -1.
      s.fans.push_back({static_cast<std::int64_t>(random()) >> (random() % 64), reading(),
                        reading(), reading(), reading()});
    }
    if (random() % 2) s.power.system = reading();
    if (random() % 2) s.power.adapter = reading();
    for (JSONStyle style : kStyles) {
      const auto expected = reference(s, style);
      if (!expected) ++refused;
      EXPECT_EQ(writeSnapshot(s, style), expected) << round;
    }
  }
  // Both outcomes were met: documents written and documents refused.
  EXPECT_GT(refused, 0);
  // 300 rounds in 2 styles make 600 comparisons. A refused snapshot counts once per style, so 600
  // would mean that no document was written at all.
  EXPECT_LT(refused, 600);
}

TEST(DocumentWriter, VersionInfoMatchesTheLibrary) {
  for (JSONStyle style : kStyles) {
    for (std::string_view text : kEdgeTexts) {
      const HelperVersionInfo info{-42, std::string(text)};
      ordered_json ordered = {{"protocolVersion", info.protocolVersion},
                              {"helperVersion", info.helperVersion}};
      // The conversion sorts the members again, which puts helperVersion before protocolVersion.
      json sorted = ordered;
      const auto expected = style == JSONStyle::compact ? referenceDump(ordered, style)
                                                        : referenceDump(sorted, style);
      EXPECT_EQ(writeVersionInfo(info, style), expected) << text;
    }
  }
}

// Nested arrays and objects, empty and not, directly through the writer.
TEST(DocumentWriter, NestedContainersAreLaidOutAsTheLibraryDoes) {
  // The array and object calls are spelled out because the library reads a bare brace list of
  // pairs that start with a string as an object. The compact form is
  // {"a":[[],{},[1,{"x":2.5}]],"b":{}}.
  const ordered_json expected = {{"a", json::array({json::array(), json::object(),
                                                    json::array({1, json::object({{"x", 2.5}})})})},
                                 {"b", json::object()}};
  for (JSONStyle style : kStyles) {
    DocumentWriter writer(style);
    // A named variable, because NestedValue stores only its address and the callable must live
    // until writeObject returns. Every begin needs its matching end, innermost container first.
    const auto list = [](DocumentWriter& w) {
      w.beginArray();
      w.beginArray();
      w.endArray();
      w.beginObject();
      w.endObject();
      w.beginArray();
      w.integer(1);
      writeObject(w, {{"x", 2.5}});
      w.endArray();
      w.endArray();
    };
    const auto empty = [](DocumentWriter& w) { writeObject(w, {}); };
    writeObject(writer, {{"a", NestedValue(list)}, {"b", NestedValue(empty)}});
    EXPECT_EQ(writer.take(), referenceDump(expected, style));
  }
}

}  // namespace

}  // namespace sensor_helper
