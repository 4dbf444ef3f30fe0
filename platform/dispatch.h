// Serial queues, a main queue served by the main thread, delayed and
// cancellable work: the dispatch facility the helper's code relies on for all
// of its mutual exclusion (it takes no lock of its own).
//
// Guarantees: a queue runs its blocks one at a time, in order of submission; a
// delayed block runs once, at or after its deadline on the monotonic clock; a
// work item cancelled before it starts never runs. Every operation may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sensor_helper {

namespace platform {

using Block = std::function<void()>;
using Duration = std::chrono::nanoseconds;

// A block that can be cancelled until it starts.
class WorkItem {
 public:
  explicit WorkItem(Block block) : block_(std::move(block)) {}

  void cancel() { cancelled_.store(true); }
  bool isCancelled() const { return cancelled_.load(); }

  // Runs the block unless the item was cancelled.
  void perform() {
    if (!isCancelled()) block_();
  }

 private:
  std::atomic<bool> cancelled_{false};
  Block block_;
};

class Queue {
 public:
  virtual ~Queue() = default;

  virtual std::string_view label() const = 0;
  virtual void async(Block block) = 0;
  virtual void asyncAfter(Duration delay, Block block) = 0;

  void asyncAfter(Duration delay, std::shared_ptr<WorkItem> item) {
    asyncAfter(delay, [item = std::move(item)] { item->perform(); });
  }
};

class Dispatch {
 public:
  virtual ~Dispatch() = default;

  // Served by the main thread once main() is called.
  virtual Queue& mainQueue() = 0;

  // A new serial queue with its own thread of execution.
  virtual std::unique_ptr<Queue> makeSerialQueue(std::string label) = 0;

  // Hands the calling (main) thread to the main queue for good.
  [[noreturn]] virtual void main() = 0;
};

}  // namespace platform

}  // namespace sensor_helper
