// Dispatch on a virtual clock, for tests. Nothing runs by itself: the test
// calls runUntilIdle() or advance(), and every block that has come due runs on
// the calling thread, in order of deadline and then of submission, with the
// clock set to each block's deadline as it runs. All queues share the one
// timeline, so each queue stays serial and in order. Submission is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch.h"

namespace sensor_helper {

namespace sim {

class VirtualDispatch : public platform::Dispatch {
 public:
  VirtualDispatch();
  ~VirtualDispatch() override;

  platform::Queue& mainQueue() override;
  std::unique_ptr<platform::Queue> makeSerialQueue(std::string label) override;
  [[noreturn]] void main() override;  // not for virtual time: aborts

  // Runs every block due now, including blocks those blocks submit.
  void runUntilIdle();
  // Moves the clock forward by `delay`, running what comes due on the way.
  void advance(platform::Duration delay);

  platform::Duration now() const;
  std::size_t pending() const;
  // The labels of the queues whose blocks ran, in order.
  const std::vector<std::string>& ranOn() const { return ranOn_; }

 private:
  class VirtualQueue;
  struct Entry {
    std::string label;
    platform::Block block;
  };

  void submit(const std::string& label, platform::Duration delay, platform::Block block);
  bool runNext(platform::Duration until);

  mutable std::mutex mutex_;
  platform::Duration now_{0};
  std::uint64_t sequence_ = 0;
  std::map<std::pair<platform::Duration, std::uint64_t>, Entry> timeline_;
  std::vector<std::string> ranOn_;
  std::unique_ptr<VirtualQueue> main_;
};

}  // namespace sim

}  // namespace sensor_helper
