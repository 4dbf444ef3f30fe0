// Listener mode on a virtual clock: admission, the connection set and the
// idle exit: when the exit is armed, cancelled and re-armed as clients come and go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contract/helper_constants.h"
#include "helper/test_platform.h"

namespace sensor_helper {

namespace {

using namespace std::chrono_literals;
using helper_testing::FakeConnection;
using helper_testing::FakeXPC;
using helper_testing::TestPlatform;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = t.makeService();
    listener = service->startListener(xpc);
  }

  // A client connects now: the machinery asks the delegate.
  std::unique_ptr<FakeConnection> connect() {
    auto connection = std::make_unique<FakeConnection>(t.dispatch);
    EXPECT_TRUE(xpc.last->delegate->shouldAcceptNewConnection(*xpc.last, *connection));
    t.dispatch.runUntilIdle();
    return connection;
  }

  // Moves the clock to `at` (since start), running what comes due.
  void until(platform::Duration at) { t.dispatch.advance(at - t.dispatch.now()); }

  std::vector<platform::Duration> exitTimes() const {
    std::vector<platform::Duration> times;
    for (const auto& [status, at] : t.exits) {
      EXPECT_EQ(status, 0);
      times.push_back(at);
    }
    return times;
  }

  TestPlatform t;
  FakeXPC xpc;
  std::shared_ptr<HelperService> service;
  std::unique_ptr<platform::Listener> listener;
};

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(ListenerTest, ListensOnTheServiceNameWithTheServiceAsDelegate) {
  EXPECT_EQ(xpc.serviceName, sensor_helper::HelperConstants::machServiceName);
  EXPECT_EQ(xpc.last->delegate, service.get());
  EXPECT_TRUE(xpc.last->resumed);
  EXPECT_EQ(t.dispatch.pending(), 1u) << "the first idle check is posted";
}

TEST_F(ListenerTest, NoClientEndsTheProcessThirtySecondsAfterStart) {
  until(29999ms);
  EXPECT_THAT(exitTimes(), IsEmpty());
  until(31s);
  EXPECT_THAT(exitTimes(), ElementsAre(30s));
}

TEST_F(ListenerTest, ClientFromTenToTwentySecondsGivesAnExitAtFifty) {
  until(10s);
  auto client = connect();
  EXPECT_FALSE(service->idleExitPending());
  until(20s);
  client->invalidation();
  until(49999ms);
  EXPECT_THAT(exitTimes(), IsEmpty());
  until(60s);
  EXPECT_THAT(exitTimes(), ElementsAre(50s));
}

TEST_F(ListenerTest, TheLastOfTwoClientsArmsTheExit) {
  t.dispatch.runUntilIdle();  // the first idle check arms the exit
  auto first = connect();
  auto second = connect();
  EXPECT_EQ(service->liveConnections().size(), 2u);
  until(5s);
  first->invalidation();
  t.dispatch.runUntilIdle();
  EXPECT_FALSE(service->idleExitPending());
  until(8s);
  second->invalidation();
  t.dispatch.runUntilIdle();
  EXPECT_TRUE(service->idleExitPending());
  until(100s);
  EXPECT_THAT(exitTimes(), ElementsAre(38s));
}

TEST_F(ListenerTest, ClientDuringThePendingExitCancelsItAndAFreshOneFollowsItsLeaving) {
  until(29s);
  EXPECT_TRUE(service->idleExitPending());
  auto client = connect();
  EXPECT_FALSE(service->idleExitPending());
  until(100s);
  EXPECT_THAT(exitTimes(), IsEmpty()) << "the cancelled exit never runs";
  client->invalidation();
  until(200s);
  EXPECT_THAT(exitTimes(), ElementsAre(130s));
}

TEST_F(ListenerTest, BothHandlersOfOneConnectionArmExactlyOneExit) {
  auto client = connect();
  until(40s);
  client->interruption();
  t.dispatch.runUntilIdle();
  until(45s);
  client->invalidation();
  t.dispatch.runUntilIdle();
  EXPECT_EQ(t.dispatch.pending(), 1u) << "one idle-exit item";
  EXPECT_TRUE(service->liveConnections().empty());
  until(200s);
  EXPECT_THAT(exitTimes(), ElementsAre(70s)) << "the deadline of the first closing block";
}

TEST_F(ListenerTest, ASecondReportOfAnEndedConnectionChangesNothing) {
  t.dispatch.runUntilIdle();
  auto client = connect();
  client->invalidation();
  until(10s);
  client->invalidation();  // a late second report
  until(100s);
  EXPECT_THAT(exitTimes(), ElementsAre(30s));
}

TEST_F(ListenerTest, ClientBeforeTheFirstIdleCheckIsCounted) {
  // The listener is resumed before the first check is posted: a connection
  // may be counted first, and then the check arms nothing.
  auto connection = std::make_unique<FakeConnection>(t.dispatch);
  xpc.last->delegate->shouldAcceptNewConnection(*xpc.last, *connection);
  t.dispatch.runUntilIdle();
  EXPECT_EQ(service->liveConnections().size(), 1u);
  EXPECT_FALSE(service->idleExitPending());
  until(300s);
  EXPECT_THAT(exitTimes(), IsEmpty());
}

TEST_F(ListenerTest, AdmissionConfiguresEveryConnectionAndAnswersTrue) {
  FakeConnection connection(t.dispatch);
  const std::size_t before = t.dispatch.pending();
  EXPECT_TRUE(xpc.last->delegate->shouldAcceptNewConnection(*xpc.last, connection));
  EXPECT_EQ(connection.requirement, sensor_helper::HelperConstants::appRequirement());
  EXPECT_TRUE(connection.interface.helperProtocol);
  ASSERT_TRUE(connection.exported);
  bool answered = false;
  connection.exported->fetchSnapshot(
      [&](const std::optional<std::string>& document) { answered = document.has_value(); });
  t.dispatch.runUntilIdle();
  EXPECT_TRUE(answered) << "the exported object serves the service's snapshots";
  EXPECT_TRUE(connection.invalidation && connection.interruption);
  EXPECT_TRUE(connection.resumed);
  EXPECT_EQ(connection.pendingAtResume, before + 1) << "counted before it is resumed";
}

// A peer the machinery refuses is admitted and counted like any other; it
// holds off the exit until its invalidation, and the exit follows 30 s later.
TEST_F(ListenerTest, RefusedPeerHoldsOffTheExitUntilItsInvalidation) {
  auto refused = connect();
  until(45s);
  EXPECT_THAT(exitTimes(), IsEmpty());
  refused->invalidation();
  until(100s);
  EXPECT_THAT(exitTimes(), ElementsAre(75s));
}

// The machinery takes a connection at the very moment the exit comes due (its
// opening block is queued behind the exit): the exit sees the count, stays,
// and follows 30 s after that client leaves.
TEST(ListenerExitRace, AConnectionTakenAsTheExitComesDueKeepsTheHelper) {
  TestPlatform t;
  FakeXPC xpc;
  auto service = t.makeService();
  auto connection = std::make_unique<FakeConnection>(t.dispatch);
  // Submitted before the first idle check arms the exit, so it runs first at 30 s.
  t.dispatch.mainQueue().asyncAfter(30s, [&] {
    EXPECT_TRUE(xpc.last->delegate->shouldAcceptNewConnection(*xpc.last, *connection));
  });
  auto listener = service->startListener(xpc);
  t.dispatch.advance(30s);
  EXPECT_TRUE(t.exits.empty()) << "the exit saw the connection taken just before it";
  EXPECT_TRUE(xpc.last->resumed) << "and takes connections again";
  EXPECT_EQ(service->liveConnections().size(), 1u);
  t.dispatch.advance(10s);
  connection->invalidation();
  t.dispatch.advance(100s);
  ASSERT_EQ(t.exits.size(), 1u);
  EXPECT_EQ(t.exits[0].second, 70s);
}

TEST_F(ListenerTest, TheExitStopsTakingConnectionsBeforeItEnds) {
  until(31s);
  EXPECT_THAT(exitTimes(), ElementsAre(30s));
  EXPECT_FALSE(xpc.last->resumed) << "connections that come now wait for the next start";
}

TEST_F(ListenerTest, AStopAnswersWhatWasReadThenExitsWithZero) {
  auto client = connect();
  until(5s);
  service->stop();
  ASSERT_TRUE(xpc.last->finished) << "the machinery is asked to finish";
  EXPECT_FALSE(xpc.last->resumed);
  until(5s + 500ms);
  EXPECT_THAT(exitTimes(), IsEmpty()) << "not before what was read is answered";
  xpc.last->finished();
  EXPECT_THAT(exitTimes(), ElementsAre(5500ms));
  until(100s);
  EXPECT_EQ(t.exits.size(), 1u) << "once";
}

TEST_F(ListenerTest, AStopThatCannotFinishExitsWithinASecondAnyway) {
  auto client = connect();
  until(5s);
  service->stop();
  until(10s);
  EXPECT_THAT(exitTimes(), ElementsAre(5s + HelperService::kStopDeadline));
  EXPECT_LT(HelperService::kStopDeadline, 1s);
  xpc.last->finished();
  EXPECT_EQ(t.exits.size(), 1u);
}

// An interruption ends the counting only: requests on that connection, queued
// before it or sent after it, are still answered. Once the connection has
// ended for good (invalidation, in either order with an interruption), no work
// runs for it, whether queued before or sent after.
TEST_F(ListenerTest, SnapshotWorkRunsUntilTheConnectionIsInvalidated) {
  struct Case {
    const char* endings;  // 'i' interruption, 'v' invalidation, in order
    int answered;         // of one request queued before and one sent after
  };
  for (const Case& c : {Case{"", 2}, Case{"i", 2}, Case{"ii", 2}, Case{"v", 0}, Case{"iv", 0},
                        Case{"vi", 0}, Case{"vv", 0}}) {
    SCOPED_TRACE(std::string("endings: ") + c.endings);
    auto client = connect();
    int answered = 0;
    auto reply = [&](const std::optional<std::string>& document) {
      EXPECT_TRUE(document.has_value());
      ++answered;
    };
    client->exported->fetchSnapshot(reply);
    for (const char* e = c.endings; *e; ++e)
      (*e == 'i' ? client->interruption : client->invalidation)();
    t.dispatch.runUntilIdle();
    client->exported->fetchSnapshot(reply);
    t.dispatch.runUntilIdle();
    EXPECT_EQ(answered, c.answered);
    if (*c.endings) {
      EXPECT_EQ(service->liveConnections().count(client->identity()), 0u);
    }
  }
  auto other = connect();
  int answered = 0;
  other->exported->fetchSnapshot([&](const std::optional<std::string>&) { ++answered; });
  t.dispatch.runUntilIdle();
  EXPECT_EQ(answered, 1) << "a live connection is served";
}

TEST_F(ListenerTest, HandlersDoNothingOnceTheServiceIsGone) {
  auto client = connect();
  client->exported.reset();
  listener.reset();
  t.dispatch.advance(1s);
  std::weak_ptr<HelperService> weak = service;
  service.reset();
  t.dispatch.runUntilIdle();
  // Only the idle check's block kept it; it has run.
  while (!weak.expired() && t.dispatch.pending() > 0) t.dispatch.advance(60s);
  ASSERT_TRUE(weak.expired());
  const std::size_t pending = t.dispatch.pending();
  client->invalidation();
  client->interruption();
  EXPECT_EQ(t.dispatch.pending(), pending);
}

}  // namespace

}  // namespace sensor_helper
