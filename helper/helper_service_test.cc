/*
 * Checks the parts of the helper service that work without running its queue: which arguments
 * select print mode, what construction sets up, and how a gathered snapshot becomes printed text.
 * The service tests take their readings from the simulated machine in TestPlatform. Snapshots come
 * straight from gatherSnapshot or snapshotFrom, and printedDocument turns one into text, or into
 * nothing when it cannot be encoded.
 */
#include "helper/helper_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "contract/helper_constants.h"
#include "helper/test_platform.h"

namespace sensor_helper {

namespace {

using helper_testing::TestPlatform;

TEST(SelectsPrintMode, OnlyTheWholeArgumentAnywhere) {
  struct Case {
    std::vector<const char*> argv;
    bool print;
  };
  // The fourth case has --print as argv[0] and still selects print mode, so the scan begins at the
  // first entry and does not skip the program name.
  const Case cases[] = {
      {{"helper", "--print"}, true},
      {{"helper", "a", "b", "--print"}, true},
      {{"helper", "--print", "--print"}, true},
      {{"--print"}, true},
      {{"helper"}, false},
      {{"helper", "-print"}, false},
      {{"helper", "--PRINT"}, false},
      {{"helper", "--Print"}, false},
      {{"helper", "--print=1"}, false},
      {{"helper", "--printx"}, false},
      {{"helper", " --print"}, false},
      {{"helper", "--prin"}, false},
      {{"helper", "print"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selectsPrintMode(static_cast<int>(c.argv.size()), c.argv.data()), c.print)
        << c.argv.back();
  }
}

TEST(HelperService, BuildsTheSourcesThenTheSensorsQueue) {
  TestPlatform t;
  auto service = t.makeService();
  EXPECT_EQ(t.smc.openConnections(), 1);
  EXPECT_EQ(t.hid.liveReferences(), 1u + 6u) << "the client and the six named services";
  EXPECT_EQ(service->sensorsQueue().label(),
            std::string(sensor_helper::HelperConstants::helperIdentifier) + ".sensors");
}

TEST(HelperService, SnapshotCarriesTheContractVersionsAndEveryGroup) {
  TestPlatform t;
  auto service = t.makeService();
  const sensor_helper::HelperSnapshot snapshot = service->gatherSnapshot();
  EXPECT_EQ(snapshot.protocolVersion, 1);
  EXPECT_EQ(snapshot.helperVersion, "1.0");
  EXPECT_EQ(snapshot.sensors.size(), 5u);
  EXPECT_EQ(snapshot.fans.size(), 2u);
  EXPECT_TRUE(snapshot.power.system && snapshot.power.adapter);
  EXPECT_EQ(t.dispatch.pending(), 0u) << "the sensors queue is not used";
}

TEST(HelperService, PrintModeBuilderGivesTheServicesSnapshot) {
  TestPlatform t;
  auto service = t.makeService();
  // A second builder over the same simulated sources must give an equal snapshot, as print mode
  // takes its snapshot from a builder without a service.
  SnapshotBuilder builder(t.smc, t.hid);
  const sensor_helper::HelperSnapshot printed = HelperService::snapshotFrom(builder);
  EXPECT_EQ(printed, service->gatherSnapshot());
  EXPECT_EQ(printed.protocolVersion, sensor_helper::HelperConstants::protocolVersion);
  EXPECT_FALSE(printed.sensors.empty());
}

TEST(HelperService, WithNeitherSourceTheDocumentStillPrints) {
  TestPlatform t;
  sim::FaultyKernel noSMC(t.smc);
  noSMC.failMatching(true);
  t.hid.failCreate = true;
  auto platform = t.platform();
  // A service on the stack is enough for gatherSnapshot. The uninstall method calls
  // shared_from_this, so there the service must be owned by a shared_ptr.
  HelperService service(
      {noSMC, t.hid, t.dispatch, t.faultyFiles, t.tools, t.installed, 501, platform.exit});
  // Missing power readings are left out instead of being written as null, which leaves "power" an
  // empty object. Keys are in alphabetical order here, while the compact reply starts with
  // protocolVersion.
  EXPECT_EQ(HelperService::printedDocument(service.gatherSnapshot()),
            "{\n  \"fans\": [],\n  \"helperVersion\": \"1.0\",\n  \"power\": {},\n"
            "  \"protocolVersion\": 1,\n  \"sensors\": []\n}\n");
}

TEST(HelperService, PrintedDocumentEndsInOneNewlineOrIsNothing) {
  sensor_helper::HelperSnapshot snapshot{
      1, "1.0", {{"CPU", sensor_helper::HelperSnapshot::Sensor::Kind::cpu, 40}}, {}, {}};
  auto text = HelperService::printedDocument(snapshot);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("}\n"));
  EXPECT_FALSE(text->ends_with("\n\n"));
  // JSON has no form for NaN, so the whole document is withheld.
  snapshot.sensors[0].celsius = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(HelperService::printedDocument(snapshot));
}

}  // namespace

}  // namespace sensor_helper
