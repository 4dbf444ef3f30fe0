// A kernel that passes every call through and adds up the time spent inside
// the device, so that benchmarks can leave the simulated device's time out.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/kernel.h"

namespace sensor_helper {

namespace bench {

using Clock = std::chrono::steady_clock;

class TimedKernel : public platform::KernelWrapper {
 public:
  using KernelWrapper::KernelWrapper;

  int callStructMethod(Connection connection, std::uint32_t selector, const void* input,
                       std::size_t inputSize, void* output, std::size_t* outputSize) override {
    const auto start = Clock::now();
    const int result =
        KernelWrapper::callStructMethod(connection, selector, input, inputSize, output, outputSize);
    deviceNanoseconds +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return result;
  }

  // The time spent inside the device; atomic, so that a benchmark may read it
  // while the device is called from another thread (the sensors queue).
  Clock::duration deviceTime() const { return std::chrono::nanoseconds(deviceNanoseconds.load()); }
  void resetDeviceTime() { deviceNanoseconds = 0; }

  std::atomic<long long> deviceNanoseconds{0};
};

}  // namespace bench

}  // namespace sensor_helper
