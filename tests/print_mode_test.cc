// The real sensor-helper binary in print mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "contract/helper_snapshot.h"
#include "tests/subprocess.h"

namespace sensor_helper {

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::buildDir;
using testing_support::readFile;
using testing_support::run;
using testing_support::sourceDir;

std::string helper() { return buildDir() + "/sensor-helper"; }

// Each profile's printed document, compared with its golden copy.
TEST(PrintMode, GoldenDocuments) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "default"},
      {"macbookair7-2.json", "macbookair7-2"},
      {"macmini8-1.json", "macmini8-1"},
      {"macmini-m1-hid-excerpt.json", "macmini-m1-hid-excerpt"},
  };
  for (const auto& [profile, golden] : cases) {
    // An empty profile string is false at its first character, so the default case passes the bare
    // variable name, with no equals sign and no path. With "macmini8-1.json" the entry becomes the
    // variable set to that file under the source tree's machines directory.
    const std::string machine = *profile
                                    ? "HELPER_SIM_MACHINE=" + sourceDir() + "/machines/" + profile
                                    : "HELPER_SIM_MACHINE";
    auto outcome = run({helper(), "--print"}, {machine});
    EXPECT_EQ(outcome.exitStatus, 0) << golden;
    EXPECT_EQ(outcome.err, "") << golden;
    // The comparison is on the exact text, so a change in key order, indentation or the final
    // newline fails it just as a changed value does.
    EXPECT_EQ(outcome.out, readFile(sourceDir() + "/tests/golden/" + golden + ".json")) << golden;
    // Matching the golden copy does not show that a client can parse the document, so it also goes
    // through the contract's own reader.
    EXPECT_TRUE(sensor_helper::readSnapshot(outcome.out)) << golden;
  }
}

// The flag is tried alone, last, first and between other arguments, which must neither hide it nor
// cause an error.
TEST(PrintMode, AnyPositionSelectsPrintMode) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--print"}, {"x", "--print"}, {"--print", "y"}, {"a", "b", "--print", "c"}}) {
    std::vector<std::string> argv{helper()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto outcome = run(argv, {"HELPER_SIM_MACHINE"});
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_THAT(outcome.out, StartsWith("{\n"));
    EXPECT_TRUE(outcome.out.ends_with("}\n") && !outcome.out.ends_with("\n\n"));
  }
}

// The flag must match exactly: one dash too few, other letter case or an attached value each leave
// the helper in listener mode.
TEST(PrintMode, NearMissesDoNotPrint) {
  for (const char* arg : {"-print", "--PRINT", "--print=1"}) {
    // In listener mode with a runtime directory it must not use (others may
    // write it), the helper prints no snapshot: it says in one line that it
    // cannot listen and ends.
    auto outcome =
        run({helper(), arg}, {"HELPER_SIM_MACHINE", "XDG_RUNTIME_DIR=" + ::testing::TempDir()},
            std::chrono::seconds(30));
    EXPECT_EQ(outcome.out, "") << arg;
    EXPECT_THAT(outcome.err, ::testing::HasSubstr("cannot listen")) << arg;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << arg;
    EXPECT_NE(outcome.exitStatus, 0) << arg;
  }
}

TEST(PrintMode, MachineThatDoesNotLoadStopsTheProcess) {
  // SMC keys have four characters and sp78 values two bytes; this entry has three characters and
  // one byte.
  const std::string broken = testing_support::scratchDirectory("print") + "/broken-machine.json";
  std::ofstream(broken) << R"({"smc":[{"key":"TC0","type":"sp78","bytes":"00"}]})";
  struct Case {
    std::string path;
    std::string mentions;
  };
  // For the broken file the message must name the entry by index and key; for the missing file the
  // path is enough.
  for (const Case& c :
       {Case{broken, "smc[0] (\"TC0\")"}, Case{"/nonexistent.json", "/nonexistent.json"}}) {
    auto outcome = run({helper(), "--print"}, {"HELPER_SIM_MACHINE=" + c.path});
    EXPECT_NE(outcome.exitStatus, 0);
    // A failed load must leave standard output empty, so that a reader never takes a partial
    // document for a snapshot.
    EXPECT_EQ(outcome.out, "");
    EXPECT_THAT(outcome.err, StartsWith("HELPER_SIM_MACHINE: " + c.path));
    EXPECT_THAT(outcome.err, HasSubstr(c.mentions));
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1);
  }
}

}  // namespace

}  // namespace sensor_helper
