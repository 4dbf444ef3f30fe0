// The in-memory IPC machinery keeps the guarantees of platform/xpc.h.
#include "platform/sim/memory_xpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sensor_helper {

namespace {

using Sent = sim::MemoryConnection::Sent;

// Keeps each reply callback instead of answering, so a test decides when a reply comes, how often,
// and whether before or after the connection ends. Both kinds of request land in one list in order
// of arrival.
class Counting : public sensor_helper::HelperXPCProtocol {
 public:
  void fetchSnapshot(SnapshotReply reply) override { replies.push_back(std::move(reply)); }
  void uninstall(UninstallReply reply) override { replies.push_back(std::move(reply)); }
  std::vector<std::function<void(std::optional<std::string>)>> replies;
};

// A connection wired up as the helper would do it, but not yet resumed, so that each test chooses
// when delivery starts. The handlers capture this, so an Endpoint must stay where it was made.
struct Endpoint {
  explicit Endpoint(std::string satisfied, std::optional<std::string> requirement = "app")
      : connection(1, std::move(satisfied)) {
    if (requirement) connection.setCodeSigningRequirement(*requirement);
    connection.setExportedInterface(platform::Interface::withHelperProtocol());
    connection.setExportedObject(exported);
    connection.setInvalidationHandler([this] { ++invalidations; });
    connection.setInterruptionHandler([this] { ++interruptions; });
  }
  // The callback writes into this Endpoint, which must therefore outlive any reply still to be
  // called.
  sim::MemoryConnection::OnReply record() {
    return [this](std::optional<std::string> value, bool reached) {
      got.emplace_back(std::move(value), reached);
    };
  }
  // Held here as well as by the connection, which drops its own reference on invalidation; the
  // test can still inspect and call the stored replies afterwards.
  std::shared_ptr<Counting> exported = std::make_shared<Counting>();
  sim::MemoryConnection connection;
  int invalidations = 0, interruptions = 0;
  std::vector<std::pair<std::optional<std::string>, bool>> got;
};

// Who may send: a request is delivered only after resume and only for a peer
// that satisfies the requirement the helper set; the first that does not ends
// the connection, with nothing delivered then or later.
TEST(MemoryConnectionTest, RequestsAreDeliveredOnlyToAPeerThatSatisfiesTheRequirement) {
  struct Case {
    const char* name;
    std::string satisfied;
    std::optional<std::string> requirement;
    bool resumed;
    Sent first;
    int invalidations;
  };
  // The last three end in refusal by different routes: a peer that satisfies nothing, two strings
  // that differ, and a requirement left unset.
  const Case cases[] = {
      {"admitted", "app", "app", true, Sent::delivered, 0},
      {"before resume", "app", "app", false, Sent::notDelivered, 0},
      {"refused peer", "", "app", true, Sent::refused, 1},
      {"another requirement", "app", "other", true, Sent::refused, 1},
      {"no requirement set", "app", std::nullopt, true, Sent::refused, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint e(c.satisfied, c.requirement);
    if (c.resumed) e.connection.resume();
    EXPECT_EQ(e.connection.fetchSnapshot(e.record()), c.first);
    // The second request shows what the first left behind. After a refusal the connection is
    // invalidated, so the answer is notDelivered rather than refused again; before resume nothing
    // has changed and it is notDelivered once more.
    EXPECT_EQ(e.connection.uninstall(e.record()),
              c.first == Sent::delivered ? Sent::delivered : Sent::notDelivered);
    // Two after admission, one from each request; none otherwise, since a refusal comes before the
    // exported object is called.
    EXPECT_EQ(e.exported->replies.size(), c.first == Sent::delivered ? 2u : 0u);
    EXPECT_EQ(e.invalidations, c.invalidations);
    EXPECT_EQ(e.connection.invalidated(), c.invalidations > 0);
  }
}

TEST(MemoryConnectionTest, OnlyTheFirstReplyCountsAndNoneReachesAnEndedConnection) {
  Endpoint e("app");
  e.connection.resume();
  ASSERT_EQ(e.connection.fetchSnapshot(e.record()), Sent::delivered);
  // Two requests are left open: the first is answered twice while the connection lives, the second
  // only after it has ended.
  ASSERT_EQ(e.connection.fetchSnapshot(e.record()), Sent::delivered);
  e.exported->replies[0]("one");
  e.exported->replies[0]("again");
  EXPECT_EQ(e.connection.repeatedReplies(), 1u);
  e.connection.invalidate();
  e.exported->replies[1]("late");
  // Two entries from three reply calls: "again" raised the repeat count and was not recorded.
  ASSERT_EQ(e.got.size(), 2u);
  EXPECT_EQ(e.got[0], std::pair(std::optional<std::string>("one"), true));
  // A late first reply still runs the callback, but with reached false, so the simulation can tell
  // a reply that was lost from one never made.
  EXPECT_EQ(e.got[1], std::pair(std::optional<std::string>("late"), false));
}

// Interruptions and invalidation in either order: each interruption runs its
// handler, the invalidation handler runs once.
TEST(MemoryConnectionTest, InterruptionsRunEachTimeInvalidationOnce) {
  // Each letter is one event, i for an interruption and v for an invalidation. For "ivvi" the
  // handlers run twice and once: the second v is ignored, while the last i still counts although
  // the connection has ended.
  for (const std::string order : {"iv", "vi", "ivvi", "vv"}) {
    SCOPED_TRACE(order);
    Endpoint e("app");
    e.connection.resume();
    for (char event : order) event == 'i' ? e.connection.interrupt() : e.connection.invalidate();
    EXPECT_EQ(e.interruptions, std::count(order.begin(), order.end(), 'i'));
    EXPECT_EQ(e.invalidations, 1);
    EXPECT_EQ(e.connection.fetchSnapshot(e.record()), Sent::notDelivered);
  }
}

// Accepts whatever it is offered and notes the identity, so the list shows which connections got
// as far as the delegate.
class Accepting : public platform::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(platform::Listener&, platform::Connection& c) override {
    offered.push_back(c.identity());
    return true;
  }
  std::vector<platform::ConnectionIdentity> offered;
};

TEST(MemoryListenerTest, TakesConnectionsOnlyWhileResumedAndNotFinished) {
  sim::MemoryXPC xpc;
  auto listener = xpc.listener("service");
  EXPECT_EQ(xpc.serviceName(), "service");
  ASSERT_EQ(xpc.listener(), listener.get());
  Accepting delegate;
  listener->setDelegate(&delegate);
  // Distinct identities tell the offers apart in the final check; these connections need no setup
  // because the delegate reads only their identity.
  sim::MemoryConnection a(1, "app"), b(2, "app"), c(3, "app");
  EXPECT_FALSE(xpc.listener()->take(a)) << "not resumed yet";
  listener->resume();
  EXPECT_TRUE(xpc.listener()->take(b));
  listener->suspend();
  EXPECT_FALSE(xpc.listener()->take(c));
  // Resumed again first, so that the refusal below can come only from finish() and not from the
  // earlier suspend().
  listener->resume();
  bool done = false;
  listener->finish([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_FALSE(xpc.listener()->take(c));
  // Only b, with identity 2, was offered: the refused takes of a and c returned before reaching
  // the delegate, which would have accepted them.
  EXPECT_THAT(delegate.offered, ::testing::ElementsAre(2u));
}

}  // namespace

}  // namespace sensor_helper
