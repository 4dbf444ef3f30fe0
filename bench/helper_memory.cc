// The real helper's resident memory after 10,000 and after 100,000 snapshot
// requests, against an idle empty C++ process.
// Usage: helper_memory (run from the build folder's parent or anywhere)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "contract/helper_constants.h"
#include "platform/linux/ipc/socket_xpc.h"

// Compares the resident memory of a spawned helper with that of an idle process, using figures the
// kernel reports in /proc. The run prepares a private directory and environment, spawns both
// programs, then sends the helper snapshot requests one at a time over a single connection. Memory
// is sampled before the first request and after each completed batch, so growth between samples
// shows what serving leaves behind.
extern char** environ;

namespace sensor_helper {

namespace {

pid_t start(const std::string& path) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
  return pid;
}

// Finds the line that starts with "VmRSS:" and parses what follows those 6 characters; atol skips
// the padding and stops at the unit, so "VmRSS:   5120 kB" gives 5120. Returns -1 when no such
// line can be read.
long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int run() {
  char directory[] = "/tmp/helper-memory-XXXXXX";
  if (!::mkdtemp(directory)) return 1;
  const std::string registryPath = std::string(directory) + "/registry.json";
  ::setenv("XDG_RUNTIME_DIR", directory, 1);
  ::setenv("HELPER_SIGNING_REGISTRY", registryPath.c_str(), 1);
  ::unsetenv("HELPER_SIM_MACHINE");
  if (!bench::signThisExecutableAsApp(registryPath)) return 1;
  const std::string dir = BUILD_DIR;
  const pid_t idle = start(dir + "/idle_program");
  const pid_t helper = start(dir + "/sensor-helper");
  // Nothing signals readiness here, so this pause lets both programs finish loading before they
  // are measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("idle empty C++ process: %ld KiB\n", rssKiB(idle));
  std::printf("helper at start:        %ld KiB\n", rssKiB(helper));

  host::SocketXPCOptions options;
  options.threads = 0;
  auto xpc = host::makeSocketXPC(options);
  auto connection = xpc->connect(sensor_helper::HelperConstants::machServiceName);
  connection->resume();
  long done = 0;
  auto serve = [&](long count) {
    for (long i = 0; i < count; ++i) {
      bool replied = false;
      // A reply without a document leaves the flag false, so it ends in the same timeout as no
      // reply.
      connection->fetchSnapshot(
          [&](std::optional<std::string> document) { replied = document.has_value(); });
      if (!xpc->waitUntil([&] { return replied; }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "request %ld got no document\n", done);
        return false;
      }
      ++done;
    }
    return true;
  };
  const bool ok = serve(10000);
  std::printf("helper after %6ld:   %ld KiB\n", done, rssKiB(helper));
  // The count carries over from the first batch: 10000 + 90000 = 100000.
  if (ok && serve(90000)) std::printf("helper after %6ld:   %ld KiB\n", done, rssKiB(helper));
  ::kill(helper, SIGKILL);
  ::kill(idle, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  ::waitpid(idle, nullptr, 0);
  std::system((std::string("rm -rf ") + directory).c_str());
  return ok ? 0 : 1;
}

}  // namespace

}  // namespace sensor_helper

int main() { return sensor_helper::run(); }
