/*
 * Checks the profile parser from both ends: JSON texts written inline go through
 * sim::parseMachineProfile, and files go through platform::loadMachineProfile, which answers with
 * the same kind of record and message. Most tests are tables in which a case either loads, and its
 * records are compared, or is refused, and its message is compared by prefix, by fragment or
 * whole. The last tests need the machines directory: they run a loaded profile through a simulated
 * device and compare the compiled-in machine with its JSON source. Apart from the path constant
 * the tests share no state, so their order does not matter.
 */
#include "platform/sim/machine_profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/default/machine_choice.h"
#include "platform/sim/simulated_smc.h"
#include "sensing/smc.h"

namespace sensor_helper {

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Ends in a slash, so that a test appends the bare file name.
const std::string kMachines = std::string(SOURCE_DIR) + "/machines/";

// The first entry gives every member, the second an empty value and characters outside plain
// letters, the third leaves out "size" and "attributes". The top-level "source" is not a member
// the profile reads; the source that messages name is the argument "inline".
TEST(MachineProfile, ParsesEveryMemberAndDefaults) {
  std::string error;
  auto profile = sim::parseMachineProfile(R"({"model":"m","source":"ignored",
    "smc":[{"key":"TC0P","type":"sp78","bytes":"2E80","size":2,"attributes":128,"readable":true},
           {"key":"TC\u00e9","type":"ui8\u0000","bytes":""},
           {"key":"B000","type":"ui8 ","bytes":"0102","readable":false}],
    "hid":[{"product":"NAND CH0 temp","celsius":38.5},{"product":7},{"celsius":null}]})",
                                          "inline", &error);
  ASSERT_TRUE(profile) << error;
  EXPECT_EQ(profile->model, "m");
  ASSERT_EQ(profile->smc.size(), 3u);
  // Hex digits of either case are taken: "2E80" here, lower case in other tests.
  EXPECT_EQ(profile->smc[0].bytes, (std::vector<std::uint8_t>{0x2e, 0x80}));
  EXPECT_EQ(profile->smc[0].attributes, 128);
  EXPECT_EQ(profile->smc[1].key, (std::array<std::uint8_t, 4>{'T', 'C', 0xc3, 0xa9}));
  // A zero byte counts like any other, since the length comes from the string and not from a
  // terminator.
  EXPECT_EQ(profile->smc[1].type[3], 0);
  // An empty "bytes" is a valid value of no bytes, and the size follows it to 0.
  EXPECT_EQ(profile->smc[1].size, 0u);
  EXPECT_EQ(profile->smc[2].size, 2u) << "size defaults to the byte count";
  EXPECT_EQ(profile->smc[2].attributes, 0);
  EXPECT_FALSE(profile->smc[2].readable);
  ASSERT_EQ(profile->hid.size(), 3u);
  EXPECT_EQ(profile->hid[0].product, "NAND CH0 temp");
  EXPECT_EQ(profile->hid[0].celsius, 38.5);
  EXPECT_EQ(profile->hid[1].product, 7);
  // A missing "celsius" and a null one both leave the optional empty; the second service lacks the
  // member, the third spells it null.
  EXPECT_FALSE(profile->hid[1].celsius);
  EXPECT_FALSE(profile->hid[2].product);
}

TEST(MachineProfile, BadProfilesAreRefusedNamingFileAndEntry) {
  struct Case {
    const char* text;
    // A fragment the message must contain; it ties the refusal to the intended rule without fixing
    // the whole wording.
    const char* mentions;
  };
  const Case cases[] = {
      {"not json", "document"},
      {"[]", "not a JSON object"},
      {R"({"model":3})", "\"model\""},
      {R"({"smc":{}})", "\"smc\""},
      {R"({"smc":[7]})", "smc[0]"},
      {R"({"smc":[{"key":"TC0","type":"sp78","bytes":""}]})", "smc[0] (\"TC0\")"},
      {R"({"smc":[{"key":"TC0PP","type":"sp78","bytes":""}]})", "four bytes"},
      {R"({"smc":[{"key":"TC\u00e9\u00e9","type":"sp78","bytes":""}]})", "four bytes"},
      {R"({"smc":[{"key":"TC0P","type":"sp7","bytes":""}]})", "\"type\""},
      {R"({"smc":[{"key":"TC0P","bytes":""}]})", "\"type\" is missing"},
      {R"({"smc":[{"key":7,"type":"sp78","bytes":""}]})", "\"key\" is not a string"},
      {R"({"smc":[{"key":"TC0P","type":"sp78","bytes":"2e8"}]})", "odd"},
      {R"({"smc":[{"key":"TC0P","type":"sp78","bytes":"zz"}]})", "not hex"},
      {R"({"smc":[{"key":"TC0P","type":"sp78"}]})", "\"bytes\" is missing"},
      {R"({"smc":[{"key":"TC0P","type":"sp78","bytes":12}]})", "\"bytes\""},
      {R"({"smc":[{"key":"TC0P","type":"sp78","bytes":"","size":-1}]})", "\"size\""},
      {R"({"smc":[{"key":"TC0P","type":"sp78","bytes":"","size":4294967296}]})", "\"size\""},
      {R"({"smc":[{"key":"TC0P","type":"sp78","bytes":"","size":1.5}]})", "\"size\""},
      {R"({"smc":[{"key":"TC0P","type":"sp78","bytes":"","attributes":256}]})", "\"attributes\""},
      {R"({"smc":[{"key":"TC0P","type":"sp78","bytes":"","readable":1}]})", "\"readable\""},
      {R"({"smc":[],"hid":[{"product":"x","celsius":"40"}]})", "hid[0]"},
      {R"({"hid":["x"]})", "hid[0]"},
      {R"({"hid":{}})", "\"hid\""},
      {R"({"smc":[{"key":"#KEY","type":"ui32","bytes":"000186a1"}]})",
       "claims more than 100000 keys"},
      {R"({"smc":[{"key":"#KEY","type":"flt ","bytes":"0000807f"}]})", "claims more than"},
      // Two bytes reported as four: the device pads them, 0x1c200000 keys.
      {R"({"smc":[{"key":"#KEY","type":"ui32","bytes":"1c20","size":4}]})", "claims more than"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so that a message left by an earlier one cannot satisfy the checks.
    std::string error;
    EXPECT_FALSE(sim::parseMachineProfile(c.text, "my.json", &error)) << c.text;
    EXPECT_THAT(error, StartsWith("my.json: ")) << c.text;
    EXPECT_THAT(error, HasSubstr(c.mentions)) << c.text;
  }
}

// The loader reads in one pass, yet answers as if it had the whole document:
// a later member of the same name wins, an error in the text outranks any
// broken rule, and the rules are judged "model", then "smc", then "hid",
// wherever they stand in the text.
TEST(MachineProfile, OnePassAnswersAsTheWholeDocumentWould) {
  // A whole entry, closing brace included, to be joined with commas into lists.
  const std::string key = R"({"key":"TC0P","type":"sp78","bytes":"2e80"})";
  struct Case {
    std::string text;
    std::string error;  // empty: loads
    // The number of records expected; looked at only when the case loads.
    std::size_t keys = 0;
  };
  // A new "smc" list clears both the records and the kept fault, so [{"key":"X"}] between two good
  // lists leaves no trace and one key remains. Within one list the first fault stands: after "TC0"
  // at index 1 the entry "X" is not judged. The text that lacks its last brace reports the syntax
  // error although "model" is also wrong. Members are matched by their full path, so an "smc"
  // inside "other" or a "key" inside "extra" is not taken for the real one.
  const Case cases[] = {
      {R"({"smc":7,"smc":[)" + key + "]}", "", 1},
      {R"({"smc":[)" + key + R"(],"smc":{}})", "my.json: \"smc\": not an array"},
      {R"({"smc":[)" + key + R"(],"smc":[]})", "", 0},
      {R"({"smc":[7],"smc":[)" + key + "," + key + "]}", "", 2},
      {R"({"smc":[)" + key + R"(],"smc":[{"key":"X"}],"smc":[)" + key + "]}", "", 1},
      {R"({"smc":[{"key":"TC0P","type":"sp78","bytes":"zz","bytes":"01"}]})", "", 1},
      {R"({"model":1,"model":"m"})", ""},
      {R"({"hid":[7],"smc":[7],"model":1})", "my.json: \"model\": not a string"},
      {R"({"hid":[7],"smc":[7]})", "my.json: smc[0]: not an object"},
      {R"({"smc":[)" + key + R"(,{"key":"TC0"},{"key":"X"}]})",
       "my.json: smc[1] (\"TC0\"): \"key\" \"TC0\" is not exactly four bytes"},
      {R"({"model":1,"smc":[)" + key + "]", "my.json: document: not JSON: "},
      {R"({"other":{"smc":[7],"deep":[[{"hid":1}]]},"smc":[)" + key + "]}", "", 1},
      {R"({"smc":[{"extra":{"key":1},"key":"TC0P","type":"sp78","bytes":""}]})", "", 1},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto profile = sim::parseMachineProfile(c.text, "my.json", &error);
    if (c.error.empty()) {
      ASSERT_TRUE(profile) << c.text << ": " << error;
      EXPECT_EQ(profile->smc.size(), c.keys) << c.text;
    } else {
      EXPECT_FALSE(profile) << c.text;
      // Only the beginning is compared, because after "not JSON: " the parser's own words follow.
      EXPECT_THAT(error, StartsWith(c.error)) << c.text;
    }
  }
}

// "size" and "attributes" take whole numbers up to the largest of their
// field, however spelled; "readable" only true or false. Anything else is
// refused naming the entry and the rule.
TEST(MachineProfile, EntryNumbersAndFlagsAreJudgedByTheirRange) {
  struct Case {
    std::string members;
    std::string error;  // empty: loads
    // Two by default, because the entry built below holds the two bytes 2e80 and a missing "size"
    // takes the byte count.
    std::uint32_t size = 2;
    std::uint8_t attributes = 0;
    bool readable = true;
  };
  const std::string sizeError =
      "my.json: smc[0] (\"TC0P\"): \"size\" is not a whole number from 0 to 4294967295";
  const std::string attributesError =
      "my.json: smc[0] (\"TC0P\"): \"attributes\" is not a whole number from 0 to 255";
  // Whole numbers may be spelled 2.0 or 1e2, so the reader has to hand these over as integers: a
  // value that arrives as a float is refused, as 1.5 is. The range is judged on 64 bits before
  // narrowing; otherwise 4294967296 would turn into size 0. Null is a value of the wrong kind, not
  // an absent member, so it does not fall back to the default.
  const Case cases[] = {
      {R"("size":0,"attributes":255)", "", 0, 255},
      {R"("size":4294967295,"attributes":2.0)", "", 4294967295u, 2},
      {R"("size":1e2,"attributes":1E1)", "", 100, 10},
      {R"("readable":false,"size":3)", "", 3, 0, false},
      {R"("size":4294967296)", sizeError},
      {R"("size":18446744073709551615)", sizeError},
      {R"("size":-1)", sizeError},
      {R"("size":1.5)", sizeError},
      {R"("size":"4")", sizeError},
      {R"("size":null)", sizeError},
      {R"("size":true)", sizeError},
      {R"("attributes":256)", attributesError},
      {R"("attributes":-9223372036854775808)", attributesError},
      {R"("attributes":[1])", attributesError},
      {R"("readable":"yes")", "my.json: smc[0] (\"TC0P\"): \"readable\" is not true or false"},
      {R"("readable":1)", "my.json: smc[0] (\"TC0P\"): \"readable\" is not true or false"},
  };
  for (const auto& c : cases) {
    // The fixed part ends in a comma, so a case must supply at least one member.
    const std::string text =
        R"({"smc":[{"key":"TC0P","type":"sp78","bytes":"2e80",)" + c.members + "}]}";
    std::string error;
    const auto profile = sim::parseMachineProfile(text, "my.json", &error);
    if (c.error.empty()) {
      ASSERT_TRUE(profile) << text << ": " << error;
      ASSERT_EQ(profile->smc.size(), 1u) << text;
      EXPECT_EQ(profile->smc[0].size, c.size) << text;
      EXPECT_EQ(profile->smc[0].attributes, c.attributes) << text;
      EXPECT_EQ(profile->smc[0].readable, c.readable) << text;
    } else {
      EXPECT_FALSE(profile) << text;
      // The whole message is compared, so rewording it in the parser means changing the two
      // strings above as well.
      EXPECT_EQ(error, c.error) << text;
    }
  }
}

// A member's text is read whole whatever its length, and an entry's texts are
// its own: a long one before or after a short one in the same member of
// another entry changes neither.
TEST(MachineProfile, TextsOfAnyLengthAreReadWholeEntryByEntry) {
  // Spells `count` bytes that rise by one from `byte`: hexOf(2, 0x7e) gives "7e7f". The last value
  // must not pass 0xff, or the high digit would index beyond the sixteen in the table; the largest
  // used here is 0x80 + 63 = 0xbf.
  const auto hexOf = [](std::size_t count, std::uint8_t byte) {
    std::string hex;
    for (std::size_t i = 0; i < count; ++i) {
      const auto value = static_cast<unsigned>(byte + i);
      hex += "0123456789abcdef"[value >> 4];
      hex += "0123456789abcdef"[value & 15];
    }
    return hex;
  };
  struct Entry {
    std::size_t count;
    std::uint8_t first;
  };
  // Long and short values alternate, with an empty one after the longest, so that bytes left over
  // from a neighbour would show.
  const Entry entries[] = {{32, 0x10}, {33, 0x40}, {1, 0x01}, {64, 0x80}, {0, 0}, {2, 0x7e}};
  std::string text = R"({"smc":[)";
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    if (i > 0) text += ",";
    // The index adds a single digit, which keeps the key at four bytes only while there are at
    // most ten entries.
    text += R"({"key":"K00)" + std::to_string(i) + R"(","type":"hex_","bytes":")" +
            hexOf(entries[i].count, entries[i].first) + R"("})";
  }
  text += "]}";
  std::string error;
  const auto profile = sim::parseMachineProfile(text, "my.json", &error);
  ASSERT_TRUE(profile) << error;
  ASSERT_EQ(profile->smc.size(), std::size(entries));
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t b = 0; b < entries[i].count; ++b) {
      bytes.push_back(static_cast<std::uint8_t>(entries[i].first + b));
    }
    EXPECT_EQ(profile->smc[i].bytes, bytes) << i;
    EXPECT_EQ(profile->smc[i].key,
              (std::array<std::uint8_t, 4>{'K', '0', '0', static_cast<std::uint8_t>('0' + i)}));
  }
  // A key far longer than four bytes, after a short one, is named whole.
  const std::string longKey(100, 'k');
  // The second entry also lacks "type" and "bytes", but the key is judged first, so its fault is
  // the one reported.
  EXPECT_FALSE(sim::parseMachineProfile(
      R"({"smc":[{"key":"TC0P","type":"sp78","bytes":"00"},{"key":")" + longKey + R"("}]})",
      "my.json", &error));
  // The key appears twice: once to name the entry and once in the fault itself.
  EXPECT_EQ(error, "my.json: smc[1] (\"" + longKey + "\"): \"key\" \"" + longKey +
                       "\" is not exactly four bytes");
}

// Unknown members are skipped at every level whatever they hold, a number
// beyond the range of a double included; such a number in a member the profile
// reads is refused as text that is not JSON.
TEST(MachineProfile, UnknownMembersHoldingNumbersBeyondDoubleRangeAreSkipped) {
  // The brace is left open, so that a case can add members to the entry before closing it.
  const std::string key = R"({"key":"TC0P","type":"sp78","bytes":"2e80")";
  struct Case {
    std::string text;
    std::string error;  // empty: loads with one key and one service
  };
  // A double ends near 1.8e308, so 1e400 overflows. Whether that matters depends on the path:
  // under "future", "note" or "x" the number is skipped, while in "celsius", "size" or anywhere
  // inside "product" it is an error of the text. "model":[2e400] reports the overflow rather than
  // the wrong type, because text errors come first. The bracketed part of the messages is the JSON
  // library's own wording.
  const Case cases[] = {
      {R"({"future":1e400,"smc":[)" + key + R"(}],"hid":[{"celsius":1}]})", ""},
      {R"({"smc":[)" + key + R"(}],"future":-1e400,"hid":[{"celsius":1}]})", ""},
      {R"({"smc":[)" + key + R"(,"note":1e400}],"hid":[{"celsius":1,"note":2E+999}]})", ""},
      {R"({"deep":{"a":[1e400,{"b":-1e999}]},"smc":[)" + key +
           R"(,"x":[[1e400]]}],)"
           R"("hid":[{"x":{"y":1e400},"celsius":1}],"z":1e400})",
       ""},
      {R"({"hid":[{"celsius":1e400}],"smc":[)" + key + "}]}",
       "my.json: document: not JSON: [json.exception.out_of_range.406] number overflow parsing "
       "'1e400'"},
      {R"({"future":1e400,"smc":[)" + key + R"(,"size":1e400}]})",
       "my.json: document: not JSON: [json.exception.out_of_range.406] number overflow parsing "
       "'1e400'"},
      {R"({"future":1e400,"hid":[{"product":[-1e999]}]})",
       "my.json: document: not JSON: [json.exception.out_of_range.406] number overflow parsing "
       "'-1e999'"},
      {R"({"future":1e400,"model":[2e400]})",
       "my.json: document: not JSON: [json.exception.out_of_range.406] number overflow parsing "
       "'2e400'"},
      {R"({"future":1e400,"smc":[)" + key + "}]", "my.json: document: not JSON: "},
      {R"({"future":1e400,"smc":[)" + key + R"(,"bytes":"zz"}]})",
       "my.json: smc[0] (\"TC0P\"): \"bytes\" is not hex"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto profile = sim::parseMachineProfile(c.text, "my.json", &error);
    if (c.error.empty()) {
      ASSERT_TRUE(profile) << c.text << ": " << error;
      ASSERT_EQ(profile->smc.size(), 1u) << c.text;
      EXPECT_EQ(profile->smc[0].bytes, (std::vector<std::uint8_t>{0x2e, 0x80})) << c.text;
      ASSERT_EQ(profile->hid.size(), 1u) << c.text;
      EXPECT_EQ(profile->hid[0].celsius, 1.0) << c.text;
    } else {
      EXPECT_FALSE(profile) << c.text;
      EXPECT_THAT(error, StartsWith(c.error)) << c.text;
    }
  }
}

// A product is any JSON value, kept whole.
TEST(MachineProfile, ProductsOfEveryKindAreKeptWhole) {
  // The null error pointer is allowed: the parser writes a message only when it is given somewhere
  // to put it.
  const auto profile = sim::parseMachineProfile(
      R"({"hid":[{"product":{"a":[1,{"b":null}],"c":"d"},"celsius":1},{"product":[true,2.5]},)"
      R"({"product":null},{"celsius":2,"product":"x","product":"y"}]})",
      "inline", nullptr);
  ASSERT_TRUE(profile);
  ASSERT_EQ(profile->hid.size(), 4u);
  EXPECT_EQ(profile->hid[0].product, nlohmann::json::parse(R"({"a":[1,{"b":null}],"c":"d"})"));
  EXPECT_EQ(profile->hid[0].celsius, 1.0);
  EXPECT_EQ(profile->hid[1].product, nlohmann::json::parse("[true,2.5]"));
  // Unlike a null "celsius", a null "product" is kept as a value; an absent product would compare
  // unequal here.
  EXPECT_EQ(profile->hid[2].product, nlohmann::json(nullptr));
  EXPECT_EQ(profile->hid[3].product, "y");
  EXPECT_EQ(profile->hid[3].celsius, 2.0);
}

// For a file, the path takes the place of the source name at the start of the message.
TEST(MachineProfile, UnreadableFilesAreRefusedNamingThePath) {
  std::string error;
  EXPECT_FALSE(platform::loadMachineProfile("/nonexistent/x.json", &error));
  EXPECT_THAT(error, StartsWith("/nonexistent/x.json: "));
  // A directory exists but cannot be a profile, and the message has to say so rather than complain
  // of bad JSON.
  EXPECT_FALSE(platform::loadMachineProfile("/tmp", &error));
  EXPECT_THAT(error, HasSubstr("not a regular file"));
}

TEST(MachineProfile, RealDumpsLoadAndEnumerateInOrder) {
  struct Case {
    const char* file;
    std::size_t keys;
    std::size_t unreadable;
  };
  // The counts belong to these two files and must change with them.
  for (const Case& c : {Case{"macbookair7-2.json", 612, 40}, Case{"macmini8-1.json", 526, 72}}) {
    std::string error;
    auto profile = platform::loadMachineProfile(kMachines + c.file, &error);
    ASSERT_TRUE(profile) << error;
    ASSERT_EQ(profile->smc.size(), c.keys);
    EXPECT_EQ(std::count_if(profile->smc.begin(), profile->smc.end(),
                            [](const auto& k) { return !k.readable; }),
              static_cast<long>(c.unreadable));
    sim::SimulatedSMC device(*profile);
    auto smc = SMC::open(device);
    ASSERT_TRUE(smc);
    auto keys = smc->allKeys();
    // The total includes the keys marked unreadable, so enumeration must list those too. It has to
    // match before the loop, which indexes the profile by the position in `keys`.
    ASSERT_EQ(keys.size(), c.keys) << c.file;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(keys[i], std::string(profile->smc[i].key.begin(), profile->smc[i].key.end()));
    }
  }
}

// A member named again within an entry replaces the earlier one whatever
// either holds: a key, type or bytes string taken earlier leaves nothing
// behind, neither in the record nor in the message.
TEST(MachineProfile, AMemberNamedAgainInAnEntryReplacesTheEarlierOne) {
  struct Case {
    std::string members;
    std::string error;  // empty: loads as key "TC0P", type "sp78", bytes 01 02
  };
  // Each pair tests state that the earlier value leaves behind. Twelve bytes followed by two must
  // shrink the value; "zz" followed by "0102" must clear the noted hex fault. With "TC0P" then
  // "TC0" the record still holds the four earlier bytes, yet the message must show the later text.
  // With "key":[] last there is no string to name the entry by, so the message has no key in
  // parentheses.
  const Case cases[] = {
      {R"("key":"TC0","key":"TC0P","type":"sp78","bytes":"0102")", ""},
      {R"("key":7,"key":"TC0P","type":"ui8 ","type":"sp78","bytes":"0102")", ""},
      {R"("key":"TC0P","type":"sp78","bytes":"0a0b0c0d0e0f101112131415","bytes":"0102")", ""},
      {R"("key":"TC0P","type":"sp78","bytes":"0102","bytes":"zz","bytes":"0102")", ""},
      {R"("key":"TC0P","key":"TC0","type":"sp78","bytes":"0102")",
       R"(my.json: smc[0] ("TC0"): "key" "TC0" is not exactly four bytes)"},
      {R"("key":"TC0P","key":[],"type":"sp78","bytes":"0102")",
       R"(my.json: smc[0]: "key" is not a string)"},
      {R"("key":"TC0P","type":"sp78","type":"flt","bytes":"0102")",
       R"(my.json: smc[0] ("TC0P"): "type" "flt" is not exactly four bytes)"},
      {R"("key":"TC0P","type":"sp78","type":null,"bytes":"0102")",
       R"(my.json: smc[0] ("TC0P"): "type" is not a string)"},
      {R"("key":"TC0P","type":"sp78","bytes":"0102","bytes":"010")",
       R"(my.json: smc[0] ("TC0P"): "bytes" has an odd number of hex digits)"},
      {R"("key":"TC0P","type":"sp78","bytes":"0102","bytes":1)",
       R"(my.json: smc[0] ("TC0P"): "bytes" is not a string)"},
  };
  for (const Case& c : cases) {
    // The entry stands after a good one and before one that is never judged.
    const std::string text =
        R"({"smc":[{"key":"A000","type":"ui8 ","bytes":"ff"},{)" + c.members + R"(},{"key":"X"}]})";
    std::string error;
    // Good members are parsed inside the three-entry text; faulty ones stand alone, so their
    // messages name smc[0].
    const auto profile = sim::parseMachineProfile(
        c.error.empty() ? text : R"({"smc":[{)" + c.members + "}]}", "my.json", &error);
    if (c.error.empty()) {
      // This text must fail, but only at index 2: that shows the entry under test passed and
      // judging went on beyond it. The records are then checked on the same text without the last
      // entry.
      ASSERT_FALSE(profile) << c.members;
      EXPECT_EQ(error, R"(my.json: smc[2] ("X"): "key" "X" is not exactly four bytes)");
      const auto good = sim::parseMachineProfile(
          R"({"smc":[{"key":"A000","type":"ui8 ","bytes":"ff"},{)" + c.members + "}]}", "my.json",
          &error);
      ASSERT_TRUE(good) << c.members << ": " << error;
      ASSERT_EQ(good->smc.size(), 2u);
      const auto& key = good->smc[1];
      EXPECT_EQ(key.key, (std::array<std::uint8_t, 4>{'T', 'C', '0', 'P'})) << c.members;
      EXPECT_EQ(key.type, (std::array<std::uint8_t, 4>{'s', 'p', '7', '8'})) << c.members;
      EXPECT_EQ(key.bytes, (std::vector<std::uint8_t>{1, 2})) << c.members;
      // The size is derived when the entry closes, so it follows the last "bytes" and not the
      // twelve-byte one before it.
      EXPECT_EQ(key.size, 2u) << c.members;
    } else {
      EXPECT_FALSE(profile) << c.members;
      EXPECT_EQ(error, c.error) << c.members;
    }
  }
}

// The machine compiled in as data is record for record the profile it was
// made from.
TEST(MachineProfile, CompiledDefaultIsTheDefaultProfile) {
  std::string error;
  auto loaded = platform::loadMachineProfile(kMachines + "default.json", &error);
  ASSERT_TRUE(loaded) << error;
  // Keeps the comparison below from passing on two empty machines.
  EXPECT_GT(loaded->smc.size(), 600u);
  EXPECT_FALSE(loaded->hid.empty());
  // The equality is memberwise and covers the model, keys, services and motion, so a change to
  // default.json has to reach the compiled data too.
  EXPECT_EQ(sim::defaultMachine(), *loaded);
  EXPECT_EQ(&sim::defaultMachine(), &sim::defaultMachine()) << "made once";
}

}  // namespace

}  // namespace sensor_helper
