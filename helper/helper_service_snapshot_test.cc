// Snapshot requests on a virtual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "contract/helper_constants.h"
#include "helper/helper_service_test_peer.h"
#include "helper/test_platform.h"

namespace sensor_helper {

namespace {

using helper_testing::TestPlatform;

// The reply runs through the service's own queue, so nothing arrives until the test drives the
// dispatcher. The document must then equal a direct gatherSnapshot call, which holds because the
// simulated machine does not change in between.
TEST(SnapshotRequest, RepliesOnceOnTheSensorsQueueWithTheCompactDocument) {
  TestPlatform t;
  auto service = t.makeService();
  std::vector<std::optional<std::string>> replies;
  std::vector<std::string> repliedOn;
  service->fetchSnapshot([&](std::optional<std::string> document) {
    replies.push_back(std::move(document));
    // Read inside the reply, the last entry of ranOn() names the queue that is running the reply
    // itself.
    repliedOn.push_back(t.dispatch.ranOn().back());
  });
  EXPECT_TRUE(replies.empty()) << "the request returns before the work runs";
  t.dispatch.runUntilIdle();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(repliedOn[0],
            std::string(sensor_helper::HelperConstants::helperIdentifier) + ".sensors");
  ASSERT_TRUE(replies[0]);
  EXPECT_EQ(replies[0]->find('\n'), std::string::npos) << "compact, not pretty-printed";
  EXPECT_TRUE(replies[0]->starts_with(R"({"protocolVersion":1,"helperVersion":"1.0","sensors":[)"));
  auto decoded = sensor_helper::readSnapshot(*replies[0]);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, service->gatherSnapshot());
}

TEST(SnapshotRequest, RequestsAreServedInOrderEachWithAFreshSnapshot) {
  TestPlatform t;
  auto service = t.makeService();
  std::vector<double> systemPower;
  auto record = [&](std::optional<std::string> document) {
    systemPower.push_back(*sensor_helper::readSnapshot(*document)->power.system);
  };
  service->fetchSnapshot(record);
  service->fetchSnapshot([&](std::optional<std::string> document) {
    record(std::move(document));
    // This runs in the second reply, after that request's snapshot was taken and before the third
    // request is served. So the second value is still 5.1171875, and only the third sees the new
    // bytes: 0x1000 is 4096, and 4096 / 256 is 16.0.
    t.smc.setBytes("PSTR", {0x10, 0x00});  // the reading changes between requests
  });
  service->fetchSnapshot(record);
  t.dispatch.runUntilIdle();
  EXPECT_THAT(systemPower, ::testing::ElementsAre(5.1171875, 5.1171875, 16.0));
}

TEST(SnapshotRequest, UnencodableSnapshotGetsNoDataAndTheNextIsServed) {
  TestPlatform t;
  auto service = std::make_shared<HelperService>(t.platform());
  makeFirstSnapshotUnencodable(*service);
  std::vector<std::optional<std::string>> replies;
  service->fetchSnapshot([&](std::optional<std::string> d) { replies.push_back(std::move(d)); });
  service->fetchSnapshot([&](std::optional<std::string> d) { replies.push_back(std::move(d)); });
  t.dispatch.runUntilIdle();
  ASSERT_EQ(replies.size(), 2u);
  // The failed encoding still produces exactly one reply, an empty optional, and the queue carries
  // on to the second request.
  EXPECT_FALSE(replies[0]);
  ASSERT_TRUE(replies[1]);
  EXPECT_TRUE(sensor_helper::readSnapshot(*replies[1]));
}

TEST(SnapshotRequest, SteadyStateCostsOneSMCCallPerKeyRead) {
  TestPlatform t;
  auto service = t.makeService();
  service->fetchSnapshot([](const std::optional<std::string>&) {});
  t.dispatch.runUntilIdle();
  // The first request pays for finding the keys. Clearing the counts here leaves only the second
  // request's reads: 6 + 2 + 1 + 8 + 2 = 19.
  t.smc.resetCounts();
  service->fetchSnapshot([](const std::optional<std::string>&) {});
  t.dispatch.runUntilIdle();
  // Default machine: 6 CPU keys (two of them read -127 and are dropped) and 2
  // GPU keys found, "FNum", two fans of four keys, two power keys; its HID
  // services answer for storage and battery, so no fallback is read.
  EXPECT_EQ(t.smc.totalCalls(), 6u + 2u + 1u + 8u + 2u);
  // No key information is asked for again, so what the first request learned about each key must
  // be kept between snapshots.
  EXPECT_EQ(t.smc.calls(SMCParam::keyInformation), 0u);
}

}  // namespace

}  // namespace sensor_helper
