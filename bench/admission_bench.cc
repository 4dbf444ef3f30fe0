// What admission costs the real helper, and what misbehaving clients cost it:
//
// 1. the helper's CPU time per new connection of a 100 MB signed client whose
//    digest it has already cached (after a first connection that hashes it);
// 2. the helper's peak resident memory while 20 clients pipeline requests and
//    never read a reply, and the round trip of another client meanwhile.
//
// Usage: admission_bench [CONNECTIONS] (default 200)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/child_process.h"
#include "contract/helper_constants.h"
#include "platform/linux/codesign/file_digest.h"
#include "platform/linux/descriptor.h"
#include "platform/linux/ipc/socket_xpc.h"
#include "platform/linux/ipc/wire_format.h"

extern char** environ;

namespace sensor_helper {

namespace {

using Clock = std::chrono::steady_clock;

using bench::cpuNanoseconds;
using bench::start;
using bench::waitFor;

long statusKiB(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

bool sign(const std::string& codesign, const std::string& registry, const std::string& file,
          const std::string& identifier) {
  return waitFor(start({codesign, "--sign", "--identifier", identifier, "--team",
                        std::string(sensor_helper::HelperConstants::teamIdentifier), "--registry",
                        registry, file})) == 0;
}

int rawClient(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int run(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 200;
  char directory[] = "/tmp/admission-bench-XXXXXX";
  if (!::mkdtemp(directory)) return 1;
  const std::string root = directory;
  const std::string registry = root + "/registry.json";
  ::setenv("XDG_RUNTIME_DIR", directory, 1);
  ::setenv("HELPER_SIGNING_REGISTRY", registry.c_str(), 1);
  ::unsetenv("HELPER_SIM_MACHINE");
  const std::string build = BUILD_DIR;
  if (!bench::signThisExecutableAsApp(registry)) return 1;

  // A 100 MB client: the test peer padded with zeros, signed as the app.
  const std::string big = root + "/big_peer";
  {
    std::ifstream in(build + "/xpc_test_peer", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(100u << 20, '\0');
    std::ofstream(big, std::ios::binary) << bytes;
    ::chmod(big.c_str(), 0700);
  }
  if (!sign(build + "/codesign", registry, big,
            std::string(sensor_helper::HelperConstants::appIdentifier))) {
    return 1;
  }
  const pid_t helper = start({build + "/sensor-helper"});
  const std::string service =
      root + "/" + std::string(sensor_helper::HelperConstants::machServiceName);
  for (int i = 0; i < 500 && ::access(service.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string name(sensor_helper::HelperConstants::machServiceName);

  // 1. The first connection hashes the 100 MB client; the rest hit the cache.
  // Each connection also serves one snapshot: the same clients at their
  // normal size tell what the size costs. Each client is a new process; the
  // connections are made in five rounds, and the median and the worst
  // round's CPU per connection are reported.
  const std::string small = build + "/xpc_test_peer";
  if (!sign(build + "/codesign", registry, small,
            std::string(sensor_helper::HelperConstants::appIdentifier))) {
    return 1;
  }
  auto perConnection = [&](const std::string& client, int count, int* served) {
    const double before = cpuNanoseconds(helper);
    for (int i = 0; i < count; ++i) *served += waitFor(start({client, name})) == 0;
    return (cpuNanoseconds(helper) - before) / 1e6 / count;
  };
  constexpr int kRounds = 5;
  auto rounds = [&](const std::string& client, int* served) {
    std::vector<double> figures;
    for (int round = 0; round < kRounds; ++round) {
      figures.push_back(perConnection(client, std::max(1, connections / kRounds), served));
    }
    std::sort(figures.begin(), figures.end());
    return std::pair{figures[figures.size() / 2], figures.back()};
  };
  int served = 0;
  const double first = perConnection(big, 1, &served);
  perConnection(small, 1, &served);
  const auto [bigMedian, bigWorst] = rounds(big, &served);
  const auto [smallMedian, smallWorst] = rounds(small, &served);
  const int made = 2 + 2 * kRounds * std::max(1, connections / kRounds);
  std::printf("100 MB client, first connection (hashes it): %.1f ms of helper CPU\n", first);
  std::printf(
      "helper CPU per connection with one snapshot request, digest cached, median and worst of "
      "%d rounds: 100 MB client %.3f ms (worst %.3f ms), normal-size client %.3f ms (worst "
      "%.3f ms), difference of the medians %.3f ms (%d connections each, %d of %d served)\n",
      kRounds, bigMedian, bigWorst, smallMedian, smallWorst, bigMedian - smallMedian,
      kRounds * std::max(1, connections / kRounds), served, made);

  // 2. Twenty clients pipeline requests and read nothing.
  std::vector<int> floods;
  const std::string request =
      host::wire::encode({host::wire::Type::fetchSnapshot, 1, std::nullopt});
  std::string burst;
  for (int i = 0; i < 4096; ++i) burst += request;
  for (int i = 0; i < 20; ++i) {
    const int fd = rawClient(service);
    if (fd >= 0) floods.push_back(fd);
  }
  const auto floodUntil = Clock::now() + std::chrono::seconds(5);
  std::vector<double> latencies;
  host::SocketXPCOptions options;
  options.threads = 0;
  auto xpc = host::makeSocketXPC(options);
  while (Clock::now() < floodUntil) {
    for (int fd : floods)
      (void)!::send(fd, burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    auto connection = xpc->connect(sensor_helper::HelperConstants::machServiceName);
    connection->resume();
    bool replied = false;
    const auto sent = Clock::now();
    connection->fetchSnapshot([&](std::optional<std::string> d) { replied = d.has_value(); });
    if (xpc->waitUntil([&] { return replied; }, std::chrono::seconds(30))) {
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "20 clients pipelining without reading: helper peak %ld KiB (now %ld KiB); "
      "another client's round trip: median %.2f ms, worst %.2f ms over %zu\n",
      statusKiB(helper, "VmHWM:"), statusKiB(helper, "VmRSS:"),
      latencies.empty() ? 0 : latencies[latencies.size() / 2],
      latencies.empty() ? 0 : latencies.back(), latencies.size());
  for (int fd : floods) ::close(fd);
  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  std::system(("rm -rf " + root).c_str());
  return 0;
}

}  // namespace

}  // namespace sensor_helper

int main(int argc, char** argv) { return sensor_helper::run(argc, argv); }
