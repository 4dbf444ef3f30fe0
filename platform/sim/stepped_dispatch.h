// Dispatch whose every step is chosen from outside, for the deterministic
// simulation. Each serial queue keeps its own line of blocks that are due;
// nothing runs by itself: the owner asks which queues have a block ready and
// runs the first block of the one it picks, and moves the virtual clock to the
// next deadline (or by any amount) when it chooses. A delayed block joins its
// queue's line, in order of deadline and then of submission, once the clock
// reaches its deadline. So every interleaving of the queues that the real
// facility allows can be chosen, and one choice sequence gives one run.
//
// One thread only (the simulation's): no operation locks. The queues it makes
// must not outlive it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "platform/dispatch.h"

namespace sensor_helper {

namespace sim {

class SteppedDispatch : public platform::Dispatch {
 public:
  SteppedDispatch();
  ~SteppedDispatch() override;

  platform::Queue& mainQueue() override;
  std::unique_ptr<platform::Queue> makeSerialQueue(std::string label) override;
  [[noreturn]] void main() override;  // not for stepped time: aborts

  // Queues by index, in order of making; the main queue is 0.
  std::size_t queueCount() const { return lines_.size(); }
  const std::string& label(std::size_t queue) const { return lines_[queue].label; }
  bool ready(std::size_t queue) const { return !lines_[queue].due.empty(); }
  std::size_t readyCount() const { return readyCount_; }
  // Runs the first ready block of `queue`; false when it has none.
  bool runFirst(std::size_t queue);

  platform::Duration now() const { return now_; }
  // The earliest deadline of a delayed block not yet due; absent when none.
  std::optional<platform::Duration> nextDeadline() const;
  // Moves the clock forward by `delay` (the time a block's work takes, or
  // time passing between events); blocks whose deadline comes become ready.
  void elapse(platform::Duration delay);
  // Moves the clock to the next deadline, if any; false when none.
  bool advanceToNextDeadline();
  // Drops every block not yet run, ready or delayed (what they hold is released).
  void discardPending();
  // Blocks not yet run, ready or delayed.
  std::size_t pending() const { return readyCount_ + delayed_.size(); }

 private:
  class SteppedQueue;
  struct Line {
    std::string label;
    std::deque<platform::Block> due;
  };
  struct Delayed {
    platform::Duration deadline;
    std::uint64_t sequence;
    std::size_t queue;
    mutable platform::Block block;
    bool operator>(const Delayed& other) const {
      return deadline != other.deadline ? deadline > other.deadline : sequence > other.sequence;
    }
  };

  void submit(std::size_t queue, platform::Duration delay, platform::Block block);
  void releaseDue();

  platform::Duration now_{0};
  std::uint64_t sequence_ = 0;
  std::size_t readyCount_ = 0;
  std::vector<Line> lines_;
  std::priority_queue<Delayed, std::vector<Delayed>, std::greater<>> delayed_;
  std::unique_ptr<SteppedQueue> main_;
};

}  // namespace sim

}  // namespace sensor_helper
