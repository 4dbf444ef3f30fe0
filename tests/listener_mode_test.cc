// The real sensor-helper in listener mode, with real clients.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "contract/helper_constants.h"
#include "contract/helper_snapshot.h"
#include "platform/linux/codesign/file_digest.h"
#include "platform/linux/codesign/signing_registry.h"
#include "platform/linux/ipc/service_socket.h"
#include "platform/linux/ipc/wire_format.h"
#include "tests/helper_process_test.h"
#include "tests/subprocess.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing_support::buildDir;
using testing_support::Child;
using testing_support::Outcome;
using testing_support::readFile;
using testing_support::sourceDir;

const std::string kService(sensor_helper::HelperConstants::machServiceName);

class ListenerMode : public HelperProcessTest {
 protected:
  void SetUp() override {
    makeScratch("listener");
    // sensorctl accepts only a helper signed as the helper.
    sign(buildDir() + "/sensor-helper",
         std::string(sensor_helper::HelperConstants::helperIdentifier));
  }

  void TearDown() override {
    if (helper) {
      helper->kill(SIGKILL);
      helper->reap();
    }
  }

  // Starts the helper and waits until its socket answers.
  void startHelper(std::vector<std::string> extraEnvironment = {}) {
    auto env = environment;
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    helper = std::make_unique<Child>(std::vector<std::string>{buildDir() + "/sensor-helper"}, env);
    const std::string socket = runtime + "/" + kService;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      struct stat info {};
      if (::stat(socket.c_str(), &info) == 0) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the helper did not start listening";
  }

  Outcome sensorctl(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{buildDir() + "/sensorctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  std::unique_ptr<Child> helper;
};

TEST_F(ListenerMode, SignedClientGetsTheMachinesSnapshot) {
  environment.back() = "HELPER_SIM_MACHINE=" + sourceDir() + "/machines/macmini8-1.json";
  startHelper();
  sign(buildDir() + "/sensorctl", std::string(sensor_helper::HelperConstants::appIdentifier));
  auto outcome = sensorctl({"--json"});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  auto served = sensor_helper::readSnapshot(outcome.out);
  auto expected =
      sensor_helper::readSnapshot(readFile(sourceDir() + "/tests/golden/macmini8-1.json"));
  ASSERT_TRUE(served && expected);
  EXPECT_EQ(*served, *expected);
  EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1) << "compact, then one newline";

  auto table = sensorctl();
  EXPECT_EQ(table.exitStatus, 0);
  EXPECT_THAT(table.out, HasSubstr("CPU Hottest Core"));
  EXPECT_THAT(table.out, HasSubstr("Fan 0"));
  EXPECT_THAT(table.out, HasSubstr("Protocol 1, helper 1.0"));
}

TEST_F(ListenerMode, ClientsThatAreNotTheAppAreRefused) {
  startHelper();
  const std::string copy = root + "/sensorctl";
  ASSERT_EQ(run({"/bin/cp", buildDir() + "/sensorctl", copy}).exitStatus, 0);
  struct Case {
    const char* what;
    std::string identifier;
    std::optional<std::string> team;
  };
  const Case cases[] = {
      {"unsigned", "", std::nullopt},
      {"another identifier", "org.example.other",
       std::string(sensor_helper::HelperConstants::teamIdentifier)},
      {"another team", std::string(sensor_helper::HelperConstants::appIdentifier), "OTHERTEAM1"},
  };
  for (const auto& c : cases) {
    ::unlink((root + "/registry.json").c_str());
    sign(buildDir() + "/sensor-helper",
         std::string(sensor_helper::HelperConstants::helperIdentifier));
    if (!c.identifier.empty()) sign(copy, c.identifier, c.team);
    auto outcome = run({copy});
    EXPECT_EQ(outcome.exitStatus, 4) << c.what;
    EXPECT_EQ(outcome.out, "") << c.what;
    EXPECT_THAT(outcome.err, HasSubstr("refused")) << c.what;
  }
}

// Without libcrypto no digest can be computed: the signing stand-in says so,
// and the helper admits nobody (the libcrypto of OpenSSL 3 here is a file
// that is no library).
TEST_F(ListenerMode, WithoutLibcryptoNoClientIsAdmitted) {
  const std::string libraries = root + "/libraries";
  ASSERT_EQ(::mkdir(libraries.c_str(), 0700), 0);
  { std::ofstream(libraries + "/libcrypto.so.3") << "not a library\n"; }
  const std::string withoutCrypto = "LD_LIBRARY_PATH=" + libraries;

  auto signing = run({buildDir() + "/codesign", "--sign", "--identifier", "org.example.x",
                      buildDir() + "/sensorctl"},
                     {withoutCrypto});
  EXPECT_EQ(signing.exitStatus, 1);
  EXPECT_THAT(signing.err, HasSubstr("cannot compute digests: "));
  EXPECT_THAT(signing.err, HasSubstr("libcrypto.so.3"));

  sign(buildDir() + "/sensorctl", std::string(sensor_helper::HelperConstants::appIdentifier));
  startHelper({withoutCrypto});
  auto outcome = sensorctl();
  EXPECT_EQ(outcome.exitStatus, 4) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_THAT(outcome.err, HasSubstr("refused"));
}

TEST_F(ListenerMode, WatchShowsOneTableAfterAnotherAndKeepsTryingWithoutTheHelper) {
  auto alone = sensorctl({"watch", "--interval", "0.05", "--count", "3"});
  EXPECT_EQ(alone.exitStatus, 3) << "no snapshot ever came: the helper is not running";
  EXPECT_EQ(alone.out, "") << "errors go to standard error";
  EXPECT_EQ(std::count(alone.err.begin(), alone.err.end(), '\n'), 3) << alone.err;
  EXPECT_THAT(alone.err, HasSubstr("the helper is not running"));
  EXPECT_THAT(alone.err, HasSubstr("(trying again)\n"));
  EXPECT_THAT(alone.err, ::testing::EndsWith("service)\n")) << "the last try promises nothing";

  startHelper();
  sign(buildDir() + "/sensorctl", std::string(sensor_helper::HelperConstants::appIdentifier));
  auto watched = sensorctl({"watch", "--interval", "0.05", "--count", "3"});
  EXPECT_EQ(watched.exitStatus, 0);
  std::size_t tables = 0;
  for (std::size_t at = 0; (at = watched.out.find("Temperatures\n", at)) != std::string::npos;
       ++at) {
    ++tables;
  }
  EXPECT_EQ(tables, 3u);

  // Interrupted once a table is out, it ends quietly. The table is waited
  // for in a file, as the child's own output is read only when it ends.
  const std::string screen = root + "/screen";
  Child endless({"/bin/sh", "-c", "exec \"$0\" watch --interval 0.05 > \"$1\"",
                 buildDir() + "/sensorctl", screen},
                environment);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (readFile(screen).find("CPU Hottest Core") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_THAT(readFile(screen), HasSubstr("CPU Hottest Core"));
  endless.kill(SIGINT);
  auto interrupted = endless.wait(30s);
  EXPECT_EQ(interrupted.exitStatus, 0);
}

TEST_F(ListenerMode, CheckValidatesDocumentsWithoutAHelper) {
  const std::string good = sourceDir() + "/tests/golden/default.json";
  auto valid = sensorctl({"check", good});
  EXPECT_EQ(valid.exitStatus, 0);
  const std::string bad = root + "/bad.json";
  std::ofstream(bad)
      << R"({"protocolVersion":1,"helperVersion":"1.0","sensors":[{"name":"CPU","kind":"CPU","celsius":1}],"fans":[],"power":{}})";
  auto invalid = sensorctl({"check", bad});
  EXPECT_EQ(invalid.exitStatus, 1);
  EXPECT_THAT(invalid.err, HasSubstr("sensors[0].kind"));
  auto missing = sensorctl({"check", root + "/absent.json"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(sensorctl({"check"}).exitStatus, 2);
  EXPECT_EQ(sensorctl({"bogus"}).exitStatus, 2);
}

TEST_F(ListenerMode, NotRunningHasItsOwnStatus) {
  auto outcome = sensorctl();
  EXPECT_EQ(outcome.exitStatus, 3);
  EXPECT_THAT(outcome.err, HasSubstr("not running"));
}

// A process of the same user that serves the service name in the helper's
// place: it answers each connection's first request with `answer`, or closes
// each connection at once, until it is destroyed.
class ImpostorServer {
 public:
  ImpostorServer(const std::string& path, std::optional<std::string> answer) {
    std::string error;
    listening_ = host::listenOn(path, &error);
    EXPECT_GE(listening_, 0) << error;
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this, answer] {
      for (;;) {
        pollfd p[2] = {{listening_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, 30000) <= 0 || p[1].revents != 0) return;
        const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (answer) serve(fd, *answer);
        ::close(fd);
      }
    });
  }
  ~ImpostorServer() {
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
    ::close(listening_);
  }

 private:
  static void serve(int fd, const std::string& answer) {
    char request[9];
    std::size_t got = 0;
    while (got < sizeof request) {
      const ssize_t n = ::read(fd, request + got, sizeof request - got);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    const std::uint32_t id = (std::uint32_t{static_cast<unsigned char>(request[5])} << 24) |
                             (std::uint32_t{static_cast<unsigned char>(request[6])} << 16) |
                             (std::uint32_t{static_cast<unsigned char>(request[7])} << 8) |
                             std::uint32_t{static_cast<unsigned char>(request[8])};
    const std::string reply = host::wire::encode({host::wire::Type::snapshotReply, id, answer});
    (void)!::write(fd, reply.data(), reply.size());
    char drain[64];
    while (::read(fd, drain, sizeof drain) > 0) {
    }
  }

  int listening_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

TEST_F(ListenerMode, SensorctlRefusesAnImpostorServingTheServiceName) {
  sign(buildDir() + "/sensorctl", std::string(sensor_helper::HelperConstants::appIdentifier));
  const std::string document = readFile(sourceDir() + "/tests/golden/default.json");
  ASSERT_TRUE(sensor_helper::readSnapshot(document));
  {
    ImpostorServer impostor(runtime + "/" + kService, document);
    auto outcome = sensorctl({"--json"});
    EXPECT_EQ(outcome.exitStatus, 10) << outcome.err;
    EXPECT_EQ(outcome.out, "") << "nothing of the impostor's reply is shown";
    EXPECT_THAT(outcome.err, HasSubstr("not the helper"));
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1);
  }
  ::unlink((runtime + "/" + kService).c_str());
  {
    ImpostorServer closing(runtime + "/" + kService, std::nullopt);
    auto outcome = sensorctl();
    EXPECT_EQ(outcome.exitStatus, 9) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("closed the connection without a reply"));
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1);
  }
}

TEST_F(ListenerMode, AHelperThatCannotListenSaysWhyAndEndsAtOnce) {
  startHelper();
  std::string deep = runtime;
  while (deep.size() < 120) {
    deep += "/deeper";
    ::mkdir(deep.c_str(), 0700);
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"in use", {}},
      {"too long", {"XDG_RUNTIME_DIR=" + deep}},
      {"No such file", {"XDG_RUNTIME_DIR=" + root + "/missing"}},
  };
  for (const auto& [reason, extra] : cases) {
    auto second = run({buildDir() + "/sensor-helper"}, extra);
    EXPECT_NE(second.exitStatus, 0) << reason;
    EXPECT_FALSE(second.timedOut) << reason;
    EXPECT_THAT(second.err, HasSubstr("cannot listen")) << reason;
    EXPECT_THAT(second.err, HasSubstr(reason));
    EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << reason;
    EXPECT_LT(second.elapsed, 20s) << reason;
  }
}

TEST_F(ListenerMode, TerminationSignalsStopTheHelperCleanly) {
  sign(buildDir() + "/sensorctl", std::string(sensor_helper::HelperConstants::appIdentifier));
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    startHelper();
    auto served = sensorctl({"--json"});
    ASSERT_EQ(served.exitStatus, 0) << served.err;
    helper->kill(signal);
    auto ended = helper->wait(30s);
    helper.reset();
    EXPECT_FALSE(ended.timedOut) << signal;
    EXPECT_EQ(ended.signal, 0) << signal;
    EXPECT_EQ(ended.exitStatus, 0) << signal;
    EXPECT_EQ(ended.err, "") << signal;
    ::unlink((runtime + "/" + kService).c_str());
  }
}

// A signal that comes the moment the service can be reached (the socket file
// has just appeared) is a clean stop too, never the signal's default end.
TEST_F(ListenerMode, ASignalRightAfterStartStopsTheHelperCleanly) {
  const std::string socket = runtime + "/" + kService;
  for (int round = 0; round < 4; ++round) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      helper = std::make_unique<Child>(std::vector<std::string>{buildDir() + "/sensor-helper"},
                                       environment);
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      struct stat info {};
      while (::stat(socket.c_str(), &info) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      helper->kill(signal);
      auto ended = helper->wait(30s);
      helper.reset();
      EXPECT_FALSE(ended.timedOut) << signal;
      EXPECT_EQ(ended.signal, 0) << signal;
      EXPECT_EQ(ended.exitStatus, 0) << signal;
      ::unlink(socket.c_str());
    }
  }
}

TEST_F(ListenerMode, ManyConcurrentClientsLoseNoReply) {
  startHelper();
  const std::string peer = buildDir() + "/xpc_test_peer";
  sign(peer, std::string(sensor_helper::HelperConstants::appIdentifier));
  std::vector<std::unique_ptr<Child>> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(
        std::make_unique<Child>(std::vector<std::string>{peer, kService, "--requests", "200",
                                                         "--decode", "--timeout", "240"},
                                environment));
  }
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "reply decoded\n";
  for (auto& client : clients) {
    // Generous: sanitizer builds run this many times slower, beside other tests.
    auto outcome = client->wait(300s);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_EQ(outcome.out, expected);
  }
}

TEST_F(ListenerMode, ClientKilledMidRequestDisturbsNobody) {
  startHelper();
  const std::string peer = buildDir() + "/xpc_test_peer";
  sign(peer, std::string(sensor_helper::HelperConstants::appIdentifier));
  for (int round = 0; round < 5; ++round) {
    Child doomed({peer, kService, "--requests", "100000"}, environment);
    std::this_thread::sleep_for(30ms);
    doomed.kill(SIGKILL);
    doomed.reap();
  }
  auto outcome = run({peer, kService, "--requests", "10", "--decode"});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 10);
}

TEST_F(ListenerMode, SocketActivationServesTheInheritedSocket) {
  std::string error;
  const int listening = host::listenOn(runtime + "/" + kService, &error);
  ASSERT_GE(listening, 0) << error;
  auto env = environment;
  // LISTEN_PID must name the helper itself: the shell sets it to its own pid
  // and becomes the helper through exec.
  helper = std::make_unique<Child>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=helper; "
                               "export LISTEN_PID LISTEN_FDS LISTEN_FDNAMES; exec \"$0\"",
                               buildDir() + "/sensor-helper"},
      env, listening);
  ::close(listening);
  sign(buildDir() + "/sensorctl", std::string(sensor_helper::HelperConstants::appIdentifier));
  auto outcome = sensorctl({"--json"});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_TRUE(sensor_helper::readSnapshot(outcome.out));
}

}  // namespace

#include "helper/helper_service_test_peer.h"
#include "platform/linux/asio_dispatch.h"
#include "platform/linux/ipc/socket_xpc.h"
#include "platform/linux/posix_files.h"
#include "platform/sim/simulated_hid.h"
#include "platform/sim/simulated_smc.h"

namespace {

// The service in this process on real queues and sockets, a real client process.
TEST(ListenerModeInProcess, KeepsServingAfterAReplyThatFailedToEncode) {
  const std::string root = testing_support::scratchDirectory("encode");
  ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  const std::string registry = root + "/registry.json";
  const std::string peer = buildDir() + "/xpc_test_peer";
  ASSERT_EQ(Child({buildDir() + "/codesign", "--sign", "--identifier",
                   std::string(sensor_helper::HelperConstants::appIdentifier), "--team",
                   std::string(sensor_helper::HelperConstants::teamIdentifier), "--registry",
                   registry, peer})
                .wait(30s)
                .exitStatus,
            0);
  // Declared so that the dispatch, whose unserved main queue holds the last
  // reference to the service, goes before the sources the service uses.
  sim::SimulatedSMC smc(sim::defaultMachine());
  sim::SimulatedHID hid(sim::defaultMachine());
  auto files = host::makePosixFileManager();
  auto tools = host::makePosixTools();
  const InstalledFiles installed(root);
  auto dispatch = host::makeAsioDispatch();
  auto service = std::make_shared<HelperService>(HelperService::Platform{
      smc, hid, *dispatch, *files, *tools, installed, ::getuid(), [](int) {}});
  makeFirstSnapshotUnencodable(*service);
  host::SocketXPCOptions options;
  options.registryPath = registry;
  auto xpc = host::makeSocketXPC(options);
  auto listener = service->startListener(*xpc);
  auto outcome = Child({peer, kService, "--requests", "3", "--decode"}).wait(30s);
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "reply none\nreply decoded\nreply decoded\n");
  listener.reset();
}

}  // namespace
