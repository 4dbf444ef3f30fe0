// Both dispatch implementations: order, delays and cancellation.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <numeric>
#include <thread>

#include "platform/linux/asio_dispatch.h"
#include "platform/sim/virtual_dispatch.h"

namespace sensor_helper {

namespace {

using namespace std::chrono_literals;
using platform::WorkItem;

// Records what ran, in order, from any thread.
struct Log {
  void add(int value) {
    std::lock_guard lock(mutex);
    values.push_back(value);
    changed.notify_all();
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return values.size() >= count; });
  }
  std::vector<int> snapshot() {
    std::lock_guard lock(mutex);
    return values;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> values;
};

TEST(VirtualDispatch, RunsInDeadlineThenSubmissionOrder) {
  sim::VirtualDispatch dispatch;
  auto sensors = dispatch.makeSerialQueue("sensors");
  std::vector<int> ran;
  dispatch.mainQueue().asyncAfter(10s, [&] { ran.push_back(3); });
  sensors->async([&] { ran.push_back(1); });
  dispatch.mainQueue().async([&] {
    ran.push_back(2);
    dispatch.mainQueue().async([&] { ran.push_back(4); });  // due now: runs in this pass
  });
  dispatch.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(dispatch.pending(), 1u);
  dispatch.advance(9999ms);
  EXPECT_EQ(ran.size(), 3u);
  dispatch.advance(1ms);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 4, 3}));
  EXPECT_EQ(dispatch.now(), 10s);
  EXPECT_EQ(dispatch.ranOn(), (std::vector<std::string>{"sensors", "main", "main", "main"}));
}

TEST(VirtualDispatch, DelayedBlocksSeeTheirOwnDeadlineAsNow) {
  sim::VirtualDispatch dispatch;
  std::vector<platform::Duration> seen;
  dispatch.mainQueue().asyncAfter(3s, [&] {
    seen.push_back(dispatch.now());
    dispatch.mainQueue().asyncAfter(5s, [&] { seen.push_back(dispatch.now()); });
  });
  dispatch.advance(60s);
  EXPECT_EQ(seen, (std::vector<platform::Duration>{3s, 8s}));
}

TEST(VirtualDispatch, CancelledItemNeverRuns) {
  sim::VirtualDispatch dispatch;
  int runs = 0;
  auto item = std::make_shared<WorkItem>([&] { ++runs; });
  auto kept = std::make_shared<WorkItem>([&] { ++runs; });
  dispatch.mainQueue().asyncAfter(30s, item);
  dispatch.mainQueue().asyncAfter(30s, kept);
  dispatch.advance(29s);
  item->cancel();
  dispatch.advance(10s);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(item->isCancelled());
}

TEST(AsioDispatch, SerialQueueRunsOneAtATimeInOrder) {
  auto dispatch = host::makeAsioDispatch();
  auto queue = dispatch->makeSerialQueue("org.example.sensors");
  EXPECT_EQ(queue->label(), "org.example.sensors");
  Log log;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 200; ++i) {
    queue->async([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      log.add(i);
      running.fetch_sub(1);
    });
  }
  ASSERT_TRUE(log.waitFor(200));
  std::vector<int> expected(200);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(log.snapshot(), expected);
  EXPECT_FALSE(overlapped);
}

TEST(AsioDispatch, SubmissionFromManyThreadsKeepsEachThreadsOrder) {
  auto dispatch = host::makeAsioDispatch();
  auto queue = dispatch->makeSerialQueue("q");
  Log log;
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) queue->async([&, t, i] { log.add(t * 1000 + i); });
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(log.waitFor(400));
  std::vector<int> last(4, -1);
  for (int v : log.snapshot()) {
    EXPECT_GT(v % 1000, last[static_cast<std::size_t>(v / 1000)]);
    last[static_cast<std::size_t>(v / 1000)] = v % 1000;
  }
}

TEST(AsioDispatch, DelayedAndCancelledWork) {
  auto dispatch = host::makeAsioDispatch();
  auto queue = dispatch->makeSerialQueue("q");
  Log log;
  auto cancelled = std::make_shared<WorkItem>([&] { log.add(99); });
  queue->asyncAfter(std::chrono::milliseconds(30), cancelled);
  queue->asyncAfter(std::chrono::milliseconds(60), [&] { log.add(2); });
  queue->async([&] { log.add(1); });
  cancelled->cancel();
  ASSERT_TRUE(log.waitFor(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log.snapshot(), (std::vector<int>{1, 2}));
}

// A serial queue's thread sleeps toward its earliest deadline: new work, an
// earlier deadline and the queue's end each wake it at once, and delayed
// blocks run by deadline whatever their order of submission.
TEST(AsioDispatch, ASleepingSerialQueueWakesForWhatComesBeforeItsDeadline) {
  auto dispatch = host::makeAsioDispatch();
  auto queue = dispatch->makeSerialQueue("q");
  Log log;
  queue->asyncAfter(10min, [&] { log.add(99); });  // never due in this test
  queue->async([&] { log.add(0); });
  ASSERT_TRUE(log.waitFor(1, 30s));
  queue->asyncAfter(40ms, [&] { log.add(1); });
  ASSERT_TRUE(log.waitFor(2, 30s)) << "an earlier deadline shortens the sleep";
  queue->async([&] { log.add(2); });
  ASSERT_TRUE(log.waitFor(3, 30s)) << "new work ends the sleep";
  queue->asyncAfter(80ms, [&] { log.add(4); });
  queue->asyncAfter(40ms, [&] { log.add(3); });
  ASSERT_TRUE(log.waitFor(5, 30s));
  EXPECT_EQ(log.snapshot(), (std::vector<int>{0, 1, 2, 3, 4}));
  queue.reset();  // joins a thread that sleeps toward the far deadline
  EXPECT_EQ(log.snapshot().size(), 5u) << "the far block is dropped with the queue";
}

// main() hands the calling thread to the main queue for good: checked in a
// child process, which the main queue ends from a block.
TEST(AsioDispatch, MainServesTheMainQueueOnTheCallingThread) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto dispatch = host::makeAsioDispatch();
    const auto mainThread = std::this_thread::get_id();
    auto worker = dispatch->makeSerialQueue("worker");
    worker->async([&] {
      dispatch->mainQueue().asyncAfter(std::chrono::milliseconds(20), [&] {
        ::_exit(std::this_thread::get_id() == mainThread ? 7 : 8);
      });
    });
    dispatch->main();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// Blocks submitted before main() wait for it: the main queue starts no
// thread of its own, and they run on the thread that calls main(), in order.
TEST(AsioDispatch, BlocksSubmittedBeforeMainRunOnTheMainThread) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto dispatch = host::makeAsioDispatch();
    const auto mainThread = std::this_thread::get_id();
    int status = 0;
    int ran = 0;
    auto record = [&](int bit) {
      if (std::this_thread::get_id() != mainThread) status |= 0x10;
      if (ran != bit - 1) status |= 0x20;  // out of order
      ran = bit;
    };
    dispatch->mainQueue().async([&] { record(1); });
    dispatch->mainQueue().asyncAfter(std::chrono::milliseconds(5), [&] {
      record(3);
      ::_exit(status | ran);
    });
    dispatch->mainQueue().async([&] { record(2); });
    dispatch->main();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "0x10: another thread, 0x20: out of order";
}

// The threads of this process named `name`, as the kernel lists them (a
// queue's thread carries the queue's label).
std::size_t threadsNamed(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    if (std::getline(comm, taskName) && taskName == name) ++count;
  }
  return count;
}

// Waits until no thread is named `name`; false after 30 seconds.
bool waitUntilNoThreadNamed(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (threadsNamed(name) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(AsioDispatch, ASerialQueueStartsItsThreadWithItsFirstBlock) {
  auto dispatch = host::makeAsioDispatch();
  auto queue = dispatch->makeSerialQueue("lazy");
  EXPECT_EQ(threadsNamed("lazy"), 0u) << "an unused queue has no thread";
  Log log;
  queue->async([&] { log.add(1); });
  ASSERT_TRUE(log.waitFor(1, 30s));
  EXPECT_EQ(threadsNamed("lazy"), 1u);
  queue->asyncAfter(1ms, [&] { log.add(2); });
  ASSERT_TRUE(log.waitFor(2, 30s));
  EXPECT_EQ(threadsNamed("lazy"), 1u) << "one thread, however many blocks";
  queue.reset();
  EXPECT_EQ(threadsNamed("lazy"), 0u) << "joined when the queue goes";
}

// The last reference to a queue's owner can go inside one of its own blocks;
// the queue then goes on its own thread, which must not wait for itself.
TEST(AsioDispatch, AQueueMayBeDestroyedByItsOwnBlock) {
  auto dispatch = host::makeAsioDispatch();
  auto holder =
      std::make_shared<std::unique_ptr<platform::Queue>>(dispatch->makeSerialQueue("own"));
  std::promise<std::thread::id> destroyedOn;
  auto done = destroyedOn.get_future();
  // The queue waits until all three blocks are in.
  std::promise<void> allSubmitted;
  std::shared_future<void> submitted = allSubmitted.get_future().share();
  Log log;
  (*holder)->async([&log, submitted] {
    submitted.wait();
    log.add(1);
  });
  (*holder)->async([holder, &destroyedOn]() mutable {
    holder->reset();  // the queue goes here, on its own thread
    destroyedOn.set_value(std::this_thread::get_id());
  });
  (*holder)->async([&] { log.add(3); });  // dropped with the queue
  holder.reset();
  allSubmitted.set_value();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
  EXPECT_TRUE(waitUntilNoThreadNamed("own")) << "the thread ends by itself";
  EXPECT_EQ(log.snapshot(), std::vector<int>{1});
}

}  // namespace

}  // namespace sensor_helper
