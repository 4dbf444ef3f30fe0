
// A snapshot-sized request/reply round trip through the IPC stand-in, against
// a bare Unix-socket ping-pong of the same byte counts, alternating in the same
// run. The exported object answers at once with a fixed document, so only the
// machinery is measured. Prints the ratio of the two medians at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "bench/bench_support.h"
#include "contract/helper_constants.h"
#include "platform/linux/ipc/socket_xpc.h"
#include "platform/linux/ipc/wire_format.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kDocument(900, 'x');  // about the size of a compact snapshot
const std::size_t kRequestBytes =
    host::wire::encode({host::wire::Type::fetchSnapshot, 1, std::nullopt}).size();
const std::size_t kReplyBytes =
    host::wire::encode({host::wire::Type::snapshotReply, 1, kDocument}).size();

std::vector<double> xpcTimes, bareTimes;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class Answer : public sensor_helper::HelperXPCProtocol {
 public:
  void fetchSnapshot(SnapshotReply reply) override { reply(kDocument); }
  void uninstall(UninstallReply reply) override { reply(std::nullopt); }
};

class Accept : public platform::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(platform::Listener&, platform::Connection& c) override {
    c.setCodeSigningRequirement(sensor_helper::HelperConstants::appRequirement());
    c.setExportedInterface(platform::Interface::withHelperProtocol());
    c.setExportedObject(std::make_shared<Answer>());
    c.resume();
    return true;
  }
};

// Alternates one round trip through the IPC stand-in and one bare socket
// ping-pong per iteration, so that both see the same machine at the same time.
void BM_RoundTrips(benchmark::State& state) {
  char directory[] = "/tmp/ipc-bench-XXXXXX";
  if (!::mkdtemp(directory)) return state.SkipWithError("no temporary directory");
  const std::string registryPath = std::string(directory) + "/registry.json";
  ::setenv("XDG_RUNTIME_DIR", directory, 1);
  if (!bench::signThisExecutableAsApp(registryPath)) return state.SkipWithError("cannot sign");
  host::SocketXPCOptions options;
  options.registryPath = registryPath;
  auto server = host::makeSocketXPC(options);
  Accept accept;
  auto listener = server->listener(sensor_helper::HelperConstants::machServiceName);
  listener->setDelegate(&accept);
  listener->resume();
  // The client serves its end on the calling thread, as sensorctl does.
  options.threads = 0;
  auto clientSide = host::makeSocketXPC(options);
  auto connection = clientSide->connect(sensor_helper::HelperConstants::machServiceName);
  connection->resume();

  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread echo([fd = fds[1]] {
    std::string request(kRequestBytes, '\0');
    const std::string reply(kReplyBytes, 'r');
    for (;;) {
      std::size_t got = 0;
      while (got < request.size()) {
        const ssize_t n = ::read(fd, request.data() + got, request.size() - got);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      if (::write(fd, reply.data(), reply.size()) <= 0) return;
    }
  });
  const std::string request(kRequestBytes, 'q');
  std::string reply(kReplyBytes, '\0');

  for (auto _ : state) {
    auto start = Clock::now();
    bool replied = false;
    connection->fetchSnapshot([&](std::optional<std::string> document) {
      benchmark::DoNotOptimize(document);
      replied = true;
    });
    clientSide->waitUntil([&] { return replied; }, std::chrono::seconds(10));
    xpcTimes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

    start = Clock::now();
    if (::write(fds[0], request.data(), request.size()) <= 0) break;
    std::size_t got = 0;
    while (got < reply.size()) {
      const ssize_t n = ::read(fds[0], reply.data() + got, reply.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bareTimes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["ipc_median_us"] = median(xpcTimes);
  state.counters["bare_median_us"] = median(bareTimes);
  state.counters["ratio"] = median(xpcTimes) / median(bareTimes);
  ::close(fds[0]);
  echo.join();
  ::close(fds[1]);
  connection.reset();
  listener.reset();
  std::system((std::string("rm -rf ") + directory).c_str());
}
BENCHMARK(BM_RoundTrips)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double xpc = median(xpcTimes), bare = median(bareTimes);
  if (xpc > 0 && bare > 0) {
    std::printf(
        "median round trip: IPC stand-in %.2f us, bare socket %.2f us, ratio %.2f "
        "(request %zu bytes, reply %zu bytes)\n",
        xpc, bare, xpc / bare, kRequestBytes, kReplyBytes);
  }
  benchmark::Shutdown();
}
