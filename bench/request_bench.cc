// Snapshot requests through the whole helper path: a client on the socket, the
// IPC machinery, the service's sensors queue, the builder on the simulated
// default Mac, and back. The simulated device's time is measured inside the
// kernel seam and left out of the reported time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "bench/bench_support.h"
#include "bench/timed_kernel.h"
#include "contract/helper_constants.h"
#include "helper/helper_service.h"
#include "platform/linux/asio_dispatch.h"
#include "platform/linux/ipc/socket_xpc.h"
#include "platform/linux/posix_files.h"
#include "platform/sim/simulated_hid.h"
#include "platform/sim/simulated_smc.h"

namespace sensor_helper {

namespace {

using bench::Clock;

// Runs server and client in one process and times one request at a time, from the call to its
// reply. The scratch directory and the signed registry come first, because the socket machinery
// and the server's options depend on them. Each iteration takes the simulated device's share out
// of its own sample, and the same total is taken out of the throughput at the end.
void BM_SnapshotRequest(benchmark::State& state) {
  char directory[] = "/tmp/request-bench-XXXXXX";
  if (!::mkdtemp(directory)) return state.SkipWithError("no temporary directory");
  ::setenv("XDG_RUNTIME_DIR", directory, 1);
  const std::string registryPath = std::string(directory) + "/registry.json";
  if (!bench::signThisExecutableAsApp(registryPath)) return state.SkipWithError("cannot sign");
  sim::SimulatedSMC device(sim::defaultMachine());
  // Wraps the device, so the service must be given this kernel and not the device itself;
  // otherwise no device time would be counted.
  bench::TimedKernel kernel(device);
  sim::SimulatedHID hid(sim::defaultMachine());
  auto files = host::makePosixFileManager();
  auto tools = host::makePosixTools();
  const InstalledFiles installed(directory);
  auto dispatch = host::makeAsioDispatch();
  auto service = std::make_shared<HelperService>(HelperService::Platform{
      kernel, hid, *dispatch, *files, *tools, installed, ::getuid(), [](int) {}});
  host::SocketXPCOptions serverOptions;
  serverOptions.registryPath = registryPath;
  auto server = host::makeSocketXPC(serverOptions);
  auto listener = service->startListener(*server);

  host::SocketXPCOptions clientOptions;
  // With no threads of its own the client is served inside waitUntil() on this thread, so the
  // reply callback can set a plain bool captured by reference.
  clientOptions.threads = 0;
  auto client = host::makeSocketXPC(clientOptions);
  auto connection = client->connect(sensor_helper::HelperConstants::machServiceName);
  connection->resume();

  std::vector<double> own;
  // Drops the calls and device time spent during setup, so that the counters below cover the loop
  // alone.
  device.resetCounts();
  kernel.resetDeviceTime();
  const auto begin = Clock::now();
  for (auto _ : state) {
    // The device clock is a running total, so a request's share is the difference across it: 120
    // us in all with 45000 ns more on the clock leaves 75 us.
    const long long deviceBefore = kernel.deviceNanoseconds.load();
    const auto start = Clock::now();
    bool replied = false;
    connection->fetchSnapshot([&](std::optional<std::string> document) {
      benchmark::DoNotOptimize(document);
      replied = true;
    });
    client->waitUntil([&] { return replied; }, std::chrono::seconds(10));
    const double total = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    own.push_back(total -
                  static_cast<double>(kernel.deviceNanoseconds.load() - deviceBefore) / 1000);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const double deviceSeconds = static_cast<double>(kernel.deviceNanoseconds.load()) / 1e9;
  std::sort(own.begin(), own.end());
  // The fixed iteration count keeps the list from being empty; with 20000 samples this picks index
  // 10000, the upper of the two middle values.
  state.counters["median_us_without_device"] = own[own.size() / 2];
  // For example, 20000 requests in 3 s, 1 s of it in the device, give 10000 per second.
  state.counters["requests_per_s_without_device"] =
      static_cast<double>(state.iterations()) / (seconds - deviceSeconds);
  state.counters["smc_calls_per_request"] =
      static_cast<double>(device.totalCalls()) / static_cast<double>(state.iterations());
  // Connection and listener go before the directory that served as their runtime folder is
  // deleted.
  connection.reset();
  listener.reset();
  std::system((std::string("rm -rf ") + directory).c_str());
}
BENCHMARK(BM_SnapshotRequest)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace sensor_helper

BENCHMARK_MAIN();
