// The SMC client on a simulated 2,000-key controller: a full enumeration and a
// steady-state loop of warm reads. Reports the kernel calls made per operation
// (which must be the minimum) and the client's own time, with the simulated
// device's time measured separately and left out.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/timed_kernel.h"
#include "platform/sim/simulated_smc.h"
#include "sensing/smc.h"

namespace sensor_helper {

namespace {

using bench::Clock;
using bench::TimedKernel;

sim::MachineProfile machine(int keys) {
  sim::MachineProfile profile;
  for (int i = 0; i < keys; ++i) {
    sim::MachineProfile::SMCKey key;
    // Keys "K000" to "K|||": four printable characters each.
    key.key = {'K', static_cast<std::uint8_t>('0' + i / 400),
               static_cast<std::uint8_t>('0' + i / 20 % 20),
               static_cast<std::uint8_t>('0' + i % 20)};
    key.type = {'s', 'p', '7', '8'};
    key.bytes = {0x2e, 0x80};
    key.size = 2;
    profile.smc.push_back(key);
  }
  return profile;
}

constexpr int kKeys = 2000;

void BM_AllKeys(benchmark::State& state) {
  sim::SimulatedSMC device(machine(kKeys));
  TimedKernel kernel(device);
  std::uint64_t calls = 0;
  for (auto _ : state) {
    auto smc = SMC::open(kernel);  // a fresh client: nothing cached
    device.resetCounts();
    kernel.resetDeviceTime();
    const auto start = Clock::now();
    auto keys = smc->allKeys();
    const auto elapsed = Clock::now() - start - kernel.deviceTime();
    benchmark::DoNotOptimize(keys);
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    calls = device.totalCalls();
  }
  state.counters["smc_calls"] = static_cast<double>(calls);
  state.counters["minimum_calls"] = 2 + kKeys;  // "#KEY" information and read, one per index
  state.counters["client_ns_per_call"] =
      benchmark::Counter(static_cast<double>(calls) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AllKeys)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_WarmValue(benchmark::State& state) {
  sim::SimulatedSMC device(machine(kKeys));
  TimedKernel kernel(device);
  auto smc = SMC::open(kernel);
  const auto keys = smc->allKeys();
  for (const auto& key : keys) benchmark::DoNotOptimize(smc->value(key));  // warm the cache
  device.resetCounts();
  std::size_t next = 0;
  for (auto _ : state) {
    kernel.resetDeviceTime();
    const auto start = Clock::now();
    benchmark::DoNotOptimize(smc->value(keys[next]));
    const auto elapsed = Clock::now() - start - kernel.deviceTime();
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    next = (next + 1) % keys.size();
  }
  state.counters["smc_calls_per_read"] =
      static_cast<double>(device.totalCalls()) / static_cast<double>(state.iterations());
  state.counters["minimum_calls_per_read"] = 1;
}
BENCHMARK(BM_WarmValue)->UseManualTime();

}  // namespace

}  // namespace sensor_helper

BENCHMARK_MAIN();
