// Snapshots of the embedded default machine: the SMC calls of a first and of a
// steady-state snapshot against the fewest the reading rules allow, and the
// builder's own time with the simulated device's time left out.
#include <benchmark/benchmark.h>

#include "bench/timed_kernel.h"
#include "platform/sim/machine_profile.h"
#include "platform/sim/simulated_hid.h"
#include "platform/sim/simulated_smc.h"
#include "sensing/snapshot_builder.h"
#include "sensing/snapshot_builder_test_peer.h"

namespace sensor_helper {

namespace {

using bench::Clock;

sensor_helper::HelperSnapshot gather(SnapshotBuilder& builder) {
  return {1, "1.0", builder.sensors(), builder.fans(), builder.power()};
}

// The keys a snapshot must read on this machine: the CPU and GPU keys that
// enumeration found, "FNum", the four keys of each fan, the two power keys
// (its HID services answer for storage and battery, so no fallback is read).
double keysPerSnapshot(SnapshotBuilder& builder, const sensor_helper::HelperSnapshot& snapshot) {
  return static_cast<double>(SnapshotBuilderTestPeer::cpuKeys(builder).size() +
                             SnapshotBuilderTestPeer::gpuKeys(builder).size() + 1 +
                             4 * snapshot.fans.size() + 2);
}

void BM_FirstSnapshot(benchmark::State& state) {
  const auto& machine = sim::defaultMachine();
  sim::SimulatedSMC device(machine);
  sim::SimulatedHID hid(machine);
  bench::TimedKernel kernel(device);
  double calls = 0, minimum = 0;
  for (auto _ : state) {
    SnapshotBuilder builder(kernel, hid);
    device.resetCounts();
    kernel.resetDeviceTime();
    const auto start = Clock::now();
    auto snapshot = gather(builder);
    state.SetIterationTime(
        std::chrono::duration<double>(Clock::now() - start - kernel.deviceTime()).count());
    calls = static_cast<double>(device.totalCalls());
    // "#KEY" information and read, one call per index, two per key read.
    minimum = 2 + static_cast<double>(machine.smc.size()) + 2 * keysPerSnapshot(builder, snapshot);
  }
  state.counters["smc_calls"] = calls;
  state.counters["minimum_calls"] = minimum;
}
BENCHMARK(BM_FirstSnapshot)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SteadySnapshot(benchmark::State& state) {
  const auto& machine = sim::defaultMachine();
  sim::SimulatedSMC device(machine);
  sim::SimulatedHID hid(machine);
  bench::TimedKernel kernel(device);
  SnapshotBuilder builder(kernel, hid);
  const auto first = gather(builder);
  device.resetCounts();
  for (auto _ : state) {
    kernel.resetDeviceTime();
    const auto start = Clock::now();
    benchmark::DoNotOptimize(gather(builder));
    state.SetIterationTime(
        std::chrono::duration<double>(Clock::now() - start - kernel.deviceTime()).count());
  }
  state.counters["smc_calls_per_snapshot"] =
      static_cast<double>(device.totalCalls()) / static_cast<double>(state.iterations());
  state.counters["minimum_calls"] = keysPerSnapshot(builder, first);
}
BENCHMARK(BM_SteadySnapshot)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace sensor_helper

BENCHMARK_MAIN();
