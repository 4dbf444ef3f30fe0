// A kernel that passes every call through and adds up the time spent inside
// the device, so that benchmarks can leave the simulated device's time out.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/kernel.h"

namespace bench {

using Clock = std::chrono::steady_clock;

class TimedKernel : public platform::Kernel {
 public:
  explicit TimedKernel(platform::Kernel& inner) : inner_(inner) {}
  Service firstMatchingService(std::string_view name) override {
    return inner_.firstMatchingService(name);
  }
  int openUserClient(Service s, std::uint32_t t, Connection* c) override {
    return inner_.openUserClient(s, t, c);
  }
  void release(Service s) override { inner_.release(s); }
  void close(Connection c) override { inner_.close(c); }
  int callStructMethod(Connection c, std::uint32_t sel, const void* in, std::size_t inSize,
                       void* out, std::size_t* outSize) override {
    const auto start = Clock::now();
    const int rc = inner_.callStructMethod(c, sel, in, inSize, out, outSize);
    deviceNanoseconds +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return rc;
  }

  // The time spent inside the device; atomic, so that a benchmark may read it
  // while the device is called from another thread (the sensors queue).
  Clock::duration deviceTime() const { return std::chrono::nanoseconds(deviceNanoseconds.load()); }
  void resetDeviceTime() { deviceNanoseconds = 0; }

  std::atomic<long long> deviceNanoseconds{0};

 private:
  platform::Kernel& inner_;
};

}  // namespace bench
