/*
 * Compares two ways of reading a machine profile, one with the fast scanner in front and one with
 * the JSON library alone, and fails when their profiles or messages differ. Three kinds of text
 * feed the comparison: machine files from disk, a table of hand-written edge cases, and seeded
 * random documents that are partly damaged on purpose. The last two go through expectSameAnswer,
 * which also calls the scanner by itself; the first demands that the scanner accept the text.
 */
#include "platform/sim/profile_scanner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/machine_profile.h"

namespace {

const std::string kMachines = std::string(SOURCE_DIR) + "/machines/";

// A file that cannot be opened gives an empty string instead of an error, so the caller has to
// check for that. Binary mode keeps line endings as they are on disk.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What one reading answers: the profile, or the message.
struct Answer {
  std::optional<sim::MachineProfile> profile;
  std::string error;
};

Answer readWith(bool library, const std::string& text) {
  Answer answer;
  // Both readers get the same file name, so messages that quote it can be compared as whole
  // strings.
  answer.profile = library ? sim::parseMachineProfileWithLibrary(text, "p.json", &answer.error)
                           : sim::parseMachineProfile(text, "p.json", &answer.error);
  // Only a refusal's message is part of the answer; text left in error beside a profile would
  // otherwise count as a difference.
  if (answer.profile) answer.error.clear();
  return answer;
}

// The reading with the scanner in front answers exactly as the library's
// loader alone; whatever the scanner accepts, the library accepts the same.
void expectSameAnswer(const std::string& text) {
  const Answer fast = readWith(false, text);
  const Answer reference = readWith(true, text);
  EXPECT_EQ(fast.profile.has_value(), reference.profile.has_value()) << text;
  EXPECT_EQ(fast.error, reference.error) << text;
  if (fast.profile && reference.profile) {
    EXPECT_TRUE(*fast.profile == *reference.profile) << text;
  }
  // The scanner is called directly because the answers above do not tell which reader produced
  // them. An absent result is no failure here, whatever the library says. ASSERT_TRUE leaves only
  // this function, so the calling test carries on after it.
  if (const auto scanned = sim::scanMachineProfile(text)) {
    ASSERT_TRUE(reference.profile) << "scanner accepted what the library refuses: " << text;
    EXPECT_TRUE(*scanned == *reference.profile) << text;
  }
}

// The machines in the repository and the shape of a large generated profile
// take the fast path, record for record as the library reads them.
TEST(ProfileScanner, AcceptsTheRealMachinesAsTheLibraryReadsThem) {
  for (const char* file :
       {"default.json", "macbookair7-2.json", "macmini8-1.json", "macmini-m1-hid-excerpt.json"}) {
    const std::string text = fileText(kMachines + file);
    ASSERT_FALSE(text.empty()) << file;
    const auto scanned = sim::scanMachineProfile(text);
    ASSERT_TRUE(scanned) << file;
    std::string error;
    const auto reference = sim::parseMachineProfileWithLibrary(text, file, &error);
    ASSERT_TRUE(reference) << error;
    EXPECT_TRUE(*scanned == *reference) << file;
  }
  const auto large = sim::scanMachineProfile(
      R"({"model":"large","smc":[{"key":"K000","type":"sp78","bytes":"2e80","size":2,)"
      R"("attributes":128},{"key":"K100","type":"sp78","bytes":"2e80","size":2,"attributes":128}]})");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->smc.size(), 2u);
}

// Texts the scanner leaves to the library: each is read the same either way.
TEST(ProfileScanner, LeavesUnusualTextsToTheLibrary) {
  const std::string key = R"({"key":"TC0P","type":"sp78","bytes":"2e80"})";
  const std::vector<std::string> texts = {
      "",
      "\xef\xbb\xbf{}",  // a byte-order mark
      "{}",
      "{} x",
      R"({"model":"a\"b"})",
      R"({"model":"\"\\\/\b\f\n\r\t\u0041\u007F\u00e9"})",
      R"({"model":"\u007f\u0000\x"})",
      R"({"smc":[{"key":"T\u00430P","type":"ui8\u0000","bytes":""}]})",
      R"({"smc":[{"key":"T\u0043\u0030\u0050","type":"\u0075i8\u0000","bytes":""}]})",
      R"({"model":"caf\u00e9"})",
      "{\"model\":\"caf\xc3\xa9\"}",
      "{\"model\":\"\xff\"}",
      R"({"model":"m","model":"n"})",
      R"({"future":1e400,"smc":[)" + key + "]}",
      R"({"smc":[{"key":"TC0P","type":"sp78","bytes":"2e80","note":[1e400,{"x":-2E+999}]}]})",
      R"({"smc":[{"key":"TC0P","type":"sp78","bytes":"2e80","size":2.0}]})",
      R"({"smc":[{"key":"TC0P","type":"sp78","bytes":"2e80","size":02}]})",
      R"({"smc":[{"key":"TC0P","type":"sp78","bytes":"2e80","size":1e400}]})",
      R"({"smc":[{"key":"TC0P","type":"sp78","bytes":"2e80","attributes":256}]})",
      R"({"smc":[{"key":"TC0P","type":"sp78","bytes":"2e80","size":4294967296}]})",
      R"({"smc":[{"key":"#KEY","type":"ui32","bytes":"000186a1"}]})",
      R"({"smc":[{"key":"#KEY","type":"flt ","bytes":"0000c07f"}]})",
      R"({"smc":[)" + key + "," + key + "]}",
      R"({"smc":[)" + key + ",]}",
      R"({"smc":[)" + key + "]",
      R"({"hid":[{"product":{"a":1},"celsius":1}]})",
      R"({"hid":[{"product":7,"celsius":-0}]})",
      R"({"hid":[{"product":-"x"}]})",
      R"({"hid":[{"product":-7},{"product":7.0},{"product":4294967296}]})",
      R"({"hid":[{"celsius":-0},{"celsius":-0.0e3},{"celsius":-1e-400},{"celsius":1E2}]})",
      R"({"hid":[{"celsius":18446744073709551615},{"celsius":-9223372036854775809}]})",
      R"({"hid":[{"celsius":1e400}]})",
      R"({"hid":[{"celsius":"40"}]})",
      R"({"hid":[{"celsius":1.}]})",
      R"({"hid":[{"celsius":.5}]})",
      R"({"hid":[{"celsius":+1}]})",
      "{\"hid\":[{\"celsius\":1\x0b}]}",
      R"({"hid":[{"product":null,"product":"x"}]})",
      R"({"smc":[{"key":"TC0P","type":"sp78","bytes":"2e80","readable":tru}]})",
  };
  for (const auto& text : texts) expectSameAnswer(text);
}

// Generated documents near the profile's shape, valid and broken, through both
// readings. A fixed seed keeps failures reproducible.
TEST(ProfileScanner, GeneratedProfilesReadAsTheLibraryReadsThem) {
  // The engine's sequence is fixed by the standard, but the distributions and std::shuffle are
  // not, so another standard library may build other documents from this seed. Adding or
  // reordering draws also changes the documents that follow.
  std::mt19937 random(20261217);
  auto pick = [&](const std::vector<std::string>& choices) {
    // choices must not be empty: size() - 1 would wrap round to a huge upper bound.
    return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
  };
  auto chance = [&](int percent) {
    // Draws 0 to 99, so chance(5) holds for 0 to 4, five times in a hundred.
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
  };
  auto space = [&] { return chance(80) ? std::string() : pick({" ", "\n", "\t", "\r\n  "}); };
  const std::vector<std::string> keys = {
      R"("TC0P")", R"("#KEY")", R"("TC0")", R"("TC0PP")", R"("T\u00430P")", "\"TC\xc3\xa9\"", "7"};
  const std::vector<std::string> types = {R"("sp78")", R"("ui32")", R"("flt ")", R"("ui8")",
                                          R"("ui8\u0000")"};
  // Some of these matter only under a "#KEY" of size 4. There 0000026a is 618 as ui32, within the
  // limit, but about 3.9e25 as flt, far beyond it; 0000807f as flt is infinity.
  const std::vector<std::string> byteTexts = {
      R"("2e80")",     R"("")",         R"("2E8")",      R"("zz")", R"("000186a1")",
      R"("0000026a")", R"("0000807f")", R"("0000c07f")", "12",      R"("0102030405")"};
  const std::vector<std::string> wholeNumbers = {
      "0",  "2",   "4",     "128", "255",        "256",        "2.0",   "1e0",  "-1",
      "-0", "1.5", "\"2\"", "01",  "4294967295", "4294967296", "1e400", "null", "true"};
  const std::vector<std::string> readables = {"true", "false", "1", "null", "\"true\""};
  const std::vector<std::string> products = {
      R"("NAND CH0 temp")",      R"("a\nb")",  "7",           "null",
      R"({"a":[1,{"b":null}]})", "[true,2.5]", "\"\xc3\xa9\""};
  const std::vector<std::string> celsiuses = {"38.5",   "-0",      "0",
                                              "\"40\"", "null",    "1e400",
                                              "1e-400", "-1e-400", "18446744073709551616",
                                              "2.0",    "1E2",     "-12.25e-1",
                                              "[1]"};
  const std::vector<std::string> unknowns = {"1e400", "-1e400",        "{}", "[1,[2e999]]", "\"x\"",
                                             "null",  R"({"smc":[7]})"};

  auto member = [&](const std::string& name, const std::string& value) {
    // The order in which the operands of + are evaluated is unspecified, so compilers may hand the
    // drawn spaces to different places.
    return space() + "\"" + name + "\"" + space() + ":" + space() + value + space();
  };
  auto object = [&](std::vector<std::string> members) {
    std::shuffle(members.begin(), members.end(), random);
    // Runs after the shuffle, so whichever member came first is repeated at the end. This reaches
    // the scanner's refusal of repeated members.
    if (chance(5) && !members.empty()) members.push_back(members.front());  // repeated member
    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) text += (i ? "," : "") + members[i];
    return text + "}";
  };
  auto smcEntry = [&] {
    if (chance(2)) return std::string("7");
    std::vector<std::string> m;
    // The odds lean towards valid entries because one bad member makes the scanner give up on the
    // whole document. Each required member is left out 3 times in 100, so about 91 in 100 of the
    // objects start with all three (0.97 cubed).
    if (!chance(3)) m.push_back(member("key", chance(85) ? R"("TC0P")" : pick(keys)));
    if (!chance(3)) m.push_back(member("type", chance(85) ? R"("sp78")" : pick(types)));
    if (!chance(3)) m.push_back(member("bytes", chance(85) ? R"("2e80")" : pick(byteTexts)));
    if (chance(60)) m.push_back(member("size", chance(80) ? "2" : pick(wholeNumbers)));
    if (chance(60)) m.push_back(member("attributes", chance(80) ? "128" : pick(wholeNumbers)));
    if (chance(30)) m.push_back(member("readable", chance(80) ? "false" : pick(readables)));
    if (chance(3)) m.push_back(member("note", pick(unknowns)));
    return object(m);
  };
  auto hidEntry = [&] {
    std::vector<std::string> m;
    if (chance(80)) m.push_back(member("product", chance(70) ? R"("NAND")" : pick(products)));
    if (chance(80)) m.push_back(member("celsius", chance(60) ? "38.5" : pick(celsiuses)));
    if (chance(3)) m.push_back(member("note", pick(unknowns)));
    return object(m);
  };
  auto list = [&](auto entry) {
    std::string text = "[";
    const int count = std::uniform_int_distribution<int>(0, 4)(random);
    // entry is called afresh for each element, so the elements of one list differ. A count of 0
    // gives an empty array.
    for (int i = 0; i < count; ++i) text += (i ? "," : "") + space() + entry() + space();
    return text + "]";
  };

  int accepted = 0, leftToLibrary = 0;
  for (int n = 0; n < 4000; ++n) {
    std::vector<std::string> top;
    if (chance(70))
      top.push_back(member("model", chance(90) ? R"("m")" : pick({"3", R"("\u00e9")"})));
    if (chance(90)) top.push_back(member("smc", chance(95) ? list(smcEntry) : "{}"));
    if (chance(70)) top.push_back(member("hid", chance(95) ? list(hidEntry) : "7"));
    if (chance(10)) top.push_back(member("future", pick(unknowns)));
    std::string text = space() + object(top) + space();
    // Cuts the text at a random length. Both ends are possible: 0 leaves nothing, and the full
    // size leaves the text whole.
    if (chance(5)) text.resize(std::uniform_int_distribution<std::size_t>(0, text.size())(random));
    // The cut above may have emptied the text, and size() - 1 would then wrap. Overwriting one
    // byte need not break the document, since it may land in a string or on a space.
    if (chance(5) && !text.empty()) {
      text[std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random)] =
          pick({",", "]", "}", "\"", "\\", " ", "x", "0"})[0];
    }
    (sim::scanMachineProfile(text) ? accepted : leftToLibrary)++;
    expectSameAnswer(text);
    // Stops at the first document that differs, which keeps the report to one text instead of
    // thousands. It also catches an ASSERT_TRUE that only left expectSameAnswer.
    if (::testing::Test::HasFailure()) break;
  }
  // Both paths were taken, so that the comparison above says something.
  EXPECT_GT(accepted, 100);
  // Changing the odds above can push either count down to its bound. After an early break these
  // two checks may fail as well, merely because few documents were read.
  EXPECT_GT(leftToLibrary, 100);
}

}  // namespace
