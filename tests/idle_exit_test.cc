// The real helper, started with no client or with only a client it does not
// admit, ends itself. Takes 30 seconds; labelled so that it can also be run
// alone: ctest --preset default -L idle_exit
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "contract/helper_constants.h"
#include "tests/subprocess.h"

namespace sensor_helper {

namespace {

using namespace std::chrono_literals;
using testing_support::buildDir;
using testing_support::Child;

TEST(IdleExit, HelperWithNoClientEndsAboutThirtySecondsAfterStart) {
  const std::string runtime = testing_support::scratchDirectory("idle");
  Child helper({buildDir() + "/sensor-helper"},
               {"XDG_RUNTIME_DIR=" + runtime, "HELPER_SIM_MACHINE"});
  auto outcome = helper.wait(90s);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_GE(outcome.elapsed, 29s);
  EXPECT_LT(outcome.elapsed, 60s);
  const std::string socket =
      runtime + "/" + std::string(sensor_helper::HelperConstants::machServiceName);
  EXPECT_FALSE(testing_support::present(socket)) << "the socket file goes with its helper";
  std::filesystem::remove_all(runtime);
}

// A connection to `path` (a Unix socket), or -1 when none could be made
// before `deadline`: the helper may not have made its socket yet.
int connectBefore(const std::string& path, std::chrono::steady_clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(10ms);  // polls for the socket to appear
  }
  return -1;
}

// True when the other end of `fd` closes it before `deadline`.
bool endedBefore(int fd, std::chrono::steady_clock::time_point deadline) {
  char buffer[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return true;  // end of file, or reset by the helper
  }
  return false;
}

// A process the helper does not admit (this test, unsigned in an empty
// registry) connects as soon as the helper listens and never sends anything
// nor closes its end. The helper ends that connection by itself, at once or
// by its first-request deadline, and it does not keep the helper running:
// the helper ends about 30 seconds after it started, as with no client.
TEST(IdleExit, HelperWithOnlyAnIdleUnsignedPeerStillEnds) {
  const std::string runtime = testing_support::scratchDirectory("idle-peer");
  const std::string socket =
      runtime + "/" + std::string(sensor_helper::HelperConstants::machServiceName);
  Child helper({buildDir() + "/sensor-helper"},
               {"XDG_RUNTIME_DIR=" + runtime, "HELPER_SIM_MACHINE",
                "HELPER_SIGNING_REGISTRY=" + runtime + "/no-registry.json"});
  const auto started = std::chrono::steady_clock::now();
  const int peer = connectBefore(socket, started + 25s);
  ASSERT_GE(peer, 0) << "the helper made no socket";
  EXPECT_TRUE(endedBefore(peer, std::chrono::steady_clock::now() + 20s))
      << "the helper keeps a connection it does not admit";
  auto outcome = helper.wait(90s);
  ::close(peer);
  EXPECT_FALSE(outcome.timedOut) << "a connection it does not admit keeps the helper running";
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_GE(outcome.elapsed, 29s);
  EXPECT_LT(outcome.elapsed, 60s);
  EXPECT_FALSE(testing_support::present(socket)) << "the socket file goes with its helper";
  std::filesystem::remove_all(runtime);
}

}  // namespace

}  // namespace sensor_helper
