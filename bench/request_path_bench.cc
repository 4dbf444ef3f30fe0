// The whole request path of the real helper process against bare servers of
// the same thread model (bare_server.cc), driven by a separate client process
// (request_client.cc) signed as the app: the helper's own service, sensors
// queue and snapshot of its default simulated machine, its admission of every
// connection and its check of every request, all included.
//
//   request_path_bench latency ROUNDS REQUESTS
//       each round, one client sends REQUESTS requests in turn on one
//       connection to the helper, then to each bare server; prints each
//       round's median round trips and the median of the rounds' medians
//   request_path_bench throughput CLIENTS ROUNDS REQUESTS
//       each round, CLIENTS clients at once send REQUESTS requests each, to
//       the helper, then to each bare server; prints requests per second
//   request_path_bench connections COUNT ROUNDS
//       each round, one client opens COUNT connections in turn, one request
//       on each (its digest cached after the first); prints the server's CPU
//       time per connection (user + system of all its threads)
//
// The bare servers: "back" hands each reply back to its I/O thread, which
// writes it; "direct" writes it from the worker thread. Run under taskset to
// place every process on one CPU (children inherit the placement); the
// reply the bare servers send is the helper's own first document. Prints the
// load average beside each figure.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_process.h"
#include "contract/helper_constants.h"

extern char** environ;

namespace sensor_helper {

namespace {

using Clock = std::chrono::steady_clock;

const std::string build = BUILD_DIR;

using bench::cpuNanoseconds;
using bench::start;
using bench::waitFor;

bool waitForFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  char text[64];
  std::snprintf(text, sizeof text, "load %.2f %.2f %.2f", one, five, fifteen);
  return text;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct ClientResult {
  bool ok = false;
  double medianUs = 0;
  double worstUs = 0;
  double seconds = 0;
};

ClientResult readResult(const std::string& file) {
  std::ifstream in(file);
  std::string key;
  ClientResult result;
  std::size_t replies = 0;
  in >> key >> result.medianUs >> key >> result.worstUs >> key >> result.seconds >> key >> replies;
  result.ok = replies > 0;
  return result;
}

struct Target {
  std::string name;
  std::string socket;
  pid_t pid = -1;
};

class Bench {
 public:
  bool setUp() {
    char directory[] = "/tmp/request-path-bench-XXXXXX";
    if (!::mkdtemp(directory)) return false;
    root_ = directory;
    const std::string registry = root_ + "/registry.json";
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    ::setenv("HELPER_SIGNING_REGISTRY", registry.c_str(), 1);
    ::unsetenv("HELPER_SIM_MACHINE");
    client_ = build + "/request_client";
    if (waitFor(start({build + "/codesign", "--sign", "--identifier",
                       std::string(sensor_helper::HelperConstants::appIdentifier), "--team",
                       std::string(sensor_helper::HelperConstants::teamIdentifier), "--registry",
                       registry, client_})) != 0) {
      return false;
    }
    Target helper{"helper",
                  root_ + "/" + std::string(sensor_helper::HelperConstants::machServiceName),
                  start({build + "/sensor-helper"})};
    if (!waitForFile(helper.socket)) return false;
    targets_.push_back(helper);
    // The bare servers answer with the helper's own document.
    const std::string document = root_ + "/document.json";
    if (waitFor(start({client_, helper.socket, "1", "1", document})) != 0) return false;
    for (const char* mode : {"back", "direct"}) {
      Target bare{std::string("bare-") + mode, root_ + "/bare-" + mode + ".socket", -1};
      bare.pid = start({build + "/bare_server", bare.socket, document, mode});
      if (!waitForFile(bare.socket)) return false;
      targets_.push_back(bare);
    }
    return true;
  }

  ~Bench() {
    for (const auto& target : targets_) {
      if (target.pid > 0) {
        ::kill(target.pid, SIGKILL);
        ::waitpid(target.pid, nullptr, 0);
      }
    }
    if (!root_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(root_, ignored);
    }
  }

  // CLIENTS clients at once, each CONNECTIONS connections of REQUESTS
  // requests; the wall time until every one has exited.
  std::vector<ClientResult> run(const Target& target, int clients, long connections, long requests,
                                double* wallSeconds) {
    std::vector<pid_t> pids;
    const auto begin = Clock::now();
    for (int i = 0; i < clients; ++i) {
      pids.push_back(
          start({client_, target.socket, std::to_string(connections), std::to_string(requests)},
                root_ + "/out." + std::to_string(i)));
    }
    std::vector<ClientResult> results;
    for (int i = 0; i < clients; ++i) {
      const bool ok = waitFor(pids[static_cast<std::size_t>(i)]) == 0;
      ClientResult result = readResult(root_ + "/out." + std::to_string(i));
      result.ok = result.ok && ok;
      results.push_back(result);
    }
    *wallSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return results;
  }

  const std::vector<Target>& targets() const { return targets_; }

 private:
  std::string root_;
  std::string client_;
  std::vector<Target> targets_;
};

void printSummary(const char* what, const std::vector<Target>& targets,
                  const std::vector<std::vector<double>>& figures, const char* unit) {
  std::printf("%s, median of %zu rounds (%s):", what, figures[0].size(), loadAverage().c_str());
  for (std::size_t t = 0; t < targets.size(); ++t) {
    std::printf(" %s %.2f %s", targets[t].name.c_str(), median(figures[t]), unit);
  }
  std::printf("\n");
  for (std::size_t t = 1; t < targets.size(); ++t) {
    std::printf("  helper / %s: %.3f\n", targets[t].name.c_str(),
                median(figures[0]) / median(figures[t]));
  }
}

int runProgram(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto number = [&](int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; };
  Bench bench;
  if (!bench.setUp()) {
    std::fprintf(stderr, "request_path_bench: could not start the servers\n");
    return 1;
  }
  const auto& targets = bench.targets();
  std::vector<std::vector<double>> figures(targets.size());
  double wall = 0;
  if (mode == "latency") {
    const long rounds = number(2, 7), requests = number(3, 5000);
    for (long round = 0; round < rounds; ++round) {
      std::printf("round %ld (%s):", round + 1, loadAverage().c_str());
      for (std::size_t t = 0; t < targets.size(); ++t) {
        const auto results = bench.run(targets[t], 1, 1, requests, &wall);
        if (!results[0].ok) return 3;
        figures[t].push_back(results[0].medianUs);
        std::printf(" %s %.2f us (worst %.0f)", targets[t].name.c_str(), results[0].medianUs,
                    results[0].worstUs);
      }
      std::printf("\n");
    }
    printSummary("round trip", targets, figures, "us");
  } else if (mode == "throughput") {
    const long clients = number(2, 8), rounds = number(3, 5), requests = number(4, 2000);
    for (long round = 0; round < rounds; ++round) {
      std::printf("round %ld (%s):", round + 1, loadAverage().c_str());
      for (std::size_t t = 0; t < targets.size(); ++t) {
        const auto results = bench.run(targets[t], static_cast<int>(clients), 1, requests, &wall);
        for (const auto& r : results) {
          if (!r.ok) return 3;
        }
        const double perSecond = static_cast<double>(clients * requests) / wall;
        figures[t].push_back(perSecond);
        std::printf(" %s %.0f/s", targets[t].name.c_str(), perSecond);
      }
      std::printf("\n");
    }
    std::printf("%ld clients, %ld requests each\n", clients, requests);
    printSummary("requests per second", targets, figures, "/s");
    std::printf("  (for throughput, above 1 is faster than the bare server)\n");
  } else if (mode == "connections") {
    const long count = number(2, 1000), rounds = number(3, 5);
    for (long round = 0; round < rounds; ++round) {
      std::printf("round %ld (%s):", round + 1, loadAverage().c_str());
      for (std::size_t t = 0; t < targets.size(); ++t) {
        const double before = cpuNanoseconds(targets[t].pid);
        const auto results = bench.run(targets[t], 1, count, 1, &wall);
        if (!results[0].ok) return 3;
        const double perConnection =
            (cpuNanoseconds(targets[t].pid) - before) / 1e6 / static_cast<double>(count);
        figures[t].push_back(perConnection);
        std::printf(" %s %.3f ms", targets[t].name.c_str(), perConnection);
      }
      std::printf("\n");
    }
    std::printf("%ld connections per round, one request each\n", count);
    printSummary("server CPU per connection", targets, figures, "ms");
  } else {
    std::fprintf(stderr, "usage: request_path_bench latency|throughput|connections ...\n");
    return 2;
  }
  return 0;
}

}  // namespace

}  // namespace sensor_helper

int main(int argc, char** argv) { return sensor_helper::runProgram(argc, argv); }
