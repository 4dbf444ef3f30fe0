// SteppedDispatch: queues run only when chosen, each in order; delayed blocks
// join their queue when the clock reaches them.
#include "platform/sim/stepped_dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sensor_helper {

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The main queue gets its blocks first but the other queue is run first, so the order of
// submission across queues is shown not to matter.
TEST(SteppedDispatchTest, OnlyTheChosenQueueRunsAndEachKeepsItsOrder) {
  sim::SteppedDispatch dispatch;
  auto sensors = dispatch.makeSerialQueue("sensors");
  std::vector<std::string> ran;
  // The name is captured by value, because the loop variable is gone by the time the block runs.
  for (const char* name : {"m1", "m2"})
    dispatch.mainQueue().async([&, name] { ran.push_back(name); });
  for (const char* name : {"s1", "s2"}) sensors->async([&, name] { ran.push_back(name); });
  ASSERT_EQ(dispatch.queueCount(), 2u);
  EXPECT_EQ(dispatch.label(1), "sensors");
  EXPECT_EQ(dispatch.readyCount(), 4u);
  EXPECT_TRUE(dispatch.runFirst(1));
  EXPECT_TRUE(dispatch.runFirst(1));
  EXPECT_FALSE(dispatch.runFirst(1)) << "nothing left on that queue";
  EXPECT_FALSE(dispatch.ready(1));
  EXPECT_TRUE(dispatch.runFirst(0));
  EXPECT_THAT(ran, ElementsAre("s1", "s2", "m1"));
  // Four blocks went in and three ran; "m2" is left and is dropped with the dispatch.
  EXPECT_EQ(dispatch.pending(), 1u);
}

TEST(SteppedDispatchTest, DelayedBlocksJoinTheirQueueWhenTheClockReachesThem) {
  sim::SteppedDispatch dispatch;
  std::vector<std::string> ran;
  auto& main = dispatch.mainQueue();
  // Submitted before the earlier deadlines, so that running last can come only from its deadline.
  main.asyncAfter(2s, [&] { ran.push_back("late"); });
  main.asyncAfter(1s, [&] { ran.push_back("first due"); });
  main.asyncAfter(1s, [&] { ran.push_back("second due"); });
  main.async([&] { ran.push_back("now"); });
  EXPECT_EQ(dispatch.nextDeadline(), std::optional<platform::Duration>(1s));
  dispatch.elapse(500ms);
  // The one ready block is "now", which had no delay.
  EXPECT_EQ(dispatch.readyCount(), 1u) << "nothing is due yet";
  EXPECT_TRUE(dispatch.advanceToNextDeadline());
  EXPECT_EQ(dispatch.now(), 1s);
  // "now" is still waiting, and the two blocks of 1s have joined it behind.
  EXPECT_EQ(dispatch.readyCount(), 3u) << "both blocks of that deadline";
  while (dispatch.runFirst(0)) {
  }
  EXPECT_THAT(ran, ElementsAre("now", "first due", "second due"))
      << "a block already waiting runs before one that came due after it";
  // From 1s this passes the deadline at 2s without stopping there: the clock ends at 6s and "late"
  // is ready.
  dispatch.elapse(5s);
  EXPECT_EQ(dispatch.now(), 6s);
  EXPECT_TRUE(dispatch.runFirst(0));
  EXPECT_EQ(ran.back(), "late");
  // With no delayed block left the clock has nowhere to go.
  EXPECT_FALSE(dispatch.advanceToNextDeadline());
}

TEST(SteppedDispatchTest, DiscardingDropsEveryBlockAndWhatItHolds) {
  sim::SteppedDispatch dispatch;
  auto held = std::make_shared<int>(0);
  dispatch.mainQueue().async([held] {});
  dispatch.mainQueue().asyncAfter(1s, [held] {});
  // One owner is the local variable, one the ready block's copy and one the delayed block's copy.
  EXPECT_EQ(held.use_count(), 3);
  dispatch.discardPending();
  // Falling back to 1 shows that the blocks were destroyed, not merely taken out of the count.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(dispatch.pending(), 0u);
  EXPECT_FALSE(dispatch.nextDeadline());
}

}  // namespace

}  // namespace sensor_helper
