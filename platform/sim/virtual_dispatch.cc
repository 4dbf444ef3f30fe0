/*
 * Keeps submitted blocks in one map keyed by deadline and a running sequence number, so its first
 * entry is the next to run. A queue is just a label and a reference to its owner: its calls end in
 * submit(), and runNext() takes the blocks out one at a time for runUntilIdle() and advance(). The
 * mutex guards the clock and the map.
 */
#include "platform/sim/virtual_dispatch.h"

#include <cstdlib>

namespace sensor_helper {

namespace sim {

class VirtualDispatch::VirtualQueue : public platform::Queue {
 public:
  VirtualQueue(VirtualDispatch& owner, std::string label)
      : owner_(owner), label_(std::move(label)) {}

  std::string_view label() const override { return label_; }
  void async(platform::Block block) override { owner_.submit(label_, {}, std::move(block)); }
  void asyncAfter(platform::Duration delay, platform::Block block) override {
    owner_.submit(label_, delay, std::move(block));
  }

 private:
  // Must outlive the queue, which makeSerialQueue() hands to its caller.
  VirtualDispatch& owner_;
  std::string label_;
};

VirtualDispatch::VirtualDispatch() : main_(std::make_unique<VirtualQueue>(*this, "main")) {}
VirtualDispatch::~VirtualDispatch() = default;

platform::Queue& VirtualDispatch::mainQueue() { return *main_; }

std::unique_ptr<platform::Queue> VirtualDispatch::makeSerialQueue(std::string label) {
  return std::make_unique<VirtualQueue>(*this, std::move(label));
}

void VirtualDispatch::main() { std::abort(); }

void VirtualDispatch::submit(const std::string& label, platform::Duration delay,
                             platform::Block block) {
  std::lock_guard lock(mutex_);
  if (delay < platform::Duration::zero()) delay = platform::Duration::zero();
  timeline_.emplace(std::pair{now_ + delay, sequence_++}, Entry{label, std::move(block)});
}

bool VirtualDispatch::runNext(platform::Duration until) {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto first = timeline_.begin();
    if (first == timeline_.end() || first->first.first > until) return false;
    // A block submitted from another thread just before advance() sets the clock can be overdue;
    // the maximum keeps time from going back.
    now_ = std::max(now_, first->first.first);
    entry = std::move(first->second);
    timeline_.erase(first);
    ranOn_.push_back(entry.label);
  }
  // Runs with the mutex released: a block that submits another would otherwise lock it twice on
  // one thread.
  entry.block();
  return true;
}

void VirtualDispatch::runUntilIdle() {
  while (runNext(now())) {
  }
}

void VirtualDispatch::advance(platform::Duration delay) {
  const platform::Duration until = now() + delay;
  // From 0, advance(10) runs a block due at 3 and the one it submits with delay 4, due at 7.
  while (runNext(until)) {
  }
  std::lock_guard lock(mutex_);
  now_ = until;
}

platform::Duration VirtualDispatch::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::size_t VirtualDispatch::pending() const {
  std::lock_guard lock(mutex_);
  return timeline_.size();
}

}  // namespace sim

}  // namespace sensor_helper
