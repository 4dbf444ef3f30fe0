/*
 * Keeps blocks in one line per queue and a heap of delayed ones, and runs a block only when
 * runFirst is called. The queue objects hold just an index into the lines and pass their blocks to
 * submit, which puts each in its line or in the heap. Moving the clock forward shifts due blocks
 * from heap to line, and readyCount_ follows the total in the lines.
 */
#include "platform/sim/stepped_dispatch.h"

#include <cstdlib>

namespace sensor_helper {

namespace sim {

class SteppedDispatch::SteppedQueue : public platform::Queue {
 public:
  SteppedQueue(SteppedDispatch& owner, std::size_t index) : owner_(owner), index_(index) {}

  std::string_view label() const override { return owner_.label(index_); }
  void async(platform::Block block) override { owner_.submit(index_, {}, std::move(block)); }
  void asyncAfter(platform::Duration delay, platform::Block block) override {
    owner_.submit(index_, delay, std::move(block));
  }

 private:
  SteppedDispatch& owner_;
  std::size_t index_;
};

SteppedDispatch::SteppedDispatch() {
  // Must come first, so that the main queue gets index 0.
  lines_.push_back({"main", {}});
  main_ = std::make_unique<SteppedQueue>(*this, 0);
}

SteppedDispatch::~SteppedDispatch() = default;

platform::Queue& SteppedDispatch::mainQueue() { return *main_; }

std::unique_ptr<platform::Queue> SteppedDispatch::makeSerialQueue(std::string label) {
  lines_.push_back({std::move(label), {}});
  return std::make_unique<SteppedQueue>(*this, lines_.size() - 1);
}

void SteppedDispatch::main() { std::abort(); }

void SteppedDispatch::submit(std::size_t queue, platform::Duration delay, platform::Block block) {
  if (delay <= platform::Duration::zero()) {
    lines_[queue].due.push_back(std::move(block));
    ++readyCount_;
    return;
  }
  // The sequence number breaks ties: two blocks due at 1s run in the order they were submitted.
  delayed_.push(Delayed{now_ + delay, sequence_++, queue, std::move(block)});
}

bool SteppedDispatch::runFirst(std::size_t queue) {
  auto& due = lines_[queue].due;
  if (due.empty()) return false;
  // Taken out of the line before it runs, so the block may itself submit to this queue or discard
  // what is pending.
  platform::Block block = std::move(due.front());
  due.pop_front();
  --readyCount_;
  block();
  return true;
}

std::optional<platform::Duration> SteppedDispatch::nextDeadline() const {
  if (delayed_.empty()) return std::nullopt;
  return delayed_.top().deadline;
}

void SteppedDispatch::releaseDue() {
  while (!delayed_.empty() && delayed_.top().deadline <= now_) {
    const Delayed& first = delayed_.top();
    // top() is const, hence the mutable block. The move leaves deadline and sequence alone, so the
    // heap order holds until the pop, after which first is no longer valid.
    lines_[first.queue].due.push_back(std::move(first.block));
    ++readyCount_;
    delayed_.pop();
  }
}

void SteppedDispatch::elapse(platform::Duration delay) {
  // A negative delay does not turn the clock back.
  if (delay > platform::Duration::zero()) now_ += delay;
  releaseDue();
}

bool SteppedDispatch::advanceToNextDeadline() {
  if (delayed_.empty()) return false;
  now_ = std::max(now_, delayed_.top().deadline);
  releaseDue();
  return true;
}

void SteppedDispatch::discardPending() {
  for (auto& line : lines_) line.due.clear();
  readyCount_ = 0;
  while (!delayed_.empty()) delayed_.pop();
}

}  // namespace sim

}  // namespace sensor_helper
