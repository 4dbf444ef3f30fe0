// The real sensor-helper in listener mode, with real clients.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "contract/helper_constants.h"
#include "contract/helper_snapshot.h"
#include "helper/helper_service_test_peer.h"
#include "platform/linux/asio_dispatch.h"
#include "platform/linux/codesign/file_digest.h"
#include "platform/linux/codesign/signing_registry.h"
#include "platform/linux/descriptor.h"
#include "platform/linux/ipc/service_socket.h"
#include "platform/linux/ipc/socket_xpc.h"
#include "platform/linux/ipc/wire_format.h"
#include "platform/linux/posix_files.h"
#include "platform/sim/simulated_hid.h"
#include "platform/sim/simulated_smc.h"
#include "tests/helper_process_test.h"
#include "tests/subprocess.h"

namespace sensor_helper {

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing_support::buildDir;
using testing_support::Child;
using testing_support::Outcome;
using testing_support::readFile;
using testing_support::sourceDir;

const std::string kService(sensor_helper::HelperConstants::machServiceName);

// True once `ok` holds; false when it did not within `limit`.
bool waitFor(const std::function<bool()>& ok, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The one socket that the process `pid` (a child of this one) holds,
// duplicated into this process (pidfd_getfd); invalid while it holds none.
host::Descriptor socketOf(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* entries = ::opendir(folder.c_str());
  if (!entries) return host::Descriptor();
  int target = -1;
  while (const dirent* entry = ::readdir(entries)) {
    char link[64] = "";
    const std::string path = folder + "/" + entry->d_name;
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)).starts_with("socket:")) {
      target = std::atoi(entry->d_name);
    }
  }
  ::closedir(entries);
  if (target < 0) return host::Descriptor();
  const host::Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return host::Descriptor();
  return host::Descriptor(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), target, 0)));
}

// Bytes on a socket: FIONREAD what it may read, SIOCOUTQ what it sent and its
// peer has not read yet; -1 when that cannot be told.
int queuedBytes(const host::Descriptor& socket, unsigned long request) {
  int bytes = -1;
  if (!socket.valid() || ::ioctl(socket.get(), request, &bytes) != 0) return -1;
  return bytes;
}

// Waits until the client `pid` has written its request on its connection and
// nothing has read it yet; its socket, duplicated.
host::Descriptor requestWritten(pid_t pid) {
  host::Descriptor socket;
  waitFor([&] {
    if (!socket.valid()) socket = socketOf(pid);
    return queuedBytes(socket, SIOCOUTQ) > 0;
  });
  return socket;
}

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
    std::filesystem::remove_all(root);
  }

  std::string socketPath() const { return runtime + "/" + kService; }

  // Starts the helper and waits until it answers: it took a connection and
  // replied, refused or closed it (the socket file alone appears before the
  // helper listens).
  void startHelper(std::vector<std::string> extraEnvironment = {}) {
    auto env = environment;
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    helper = std::make_unique<Child>(std::vector<std::string>{buildDir() + "/sensor-helper"}, env);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const host::Descriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
          0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const std::string request =
          host::wire::encode({host::wire::Type::fetchSnapshot, 1, std::nullopt});
      // A helper that refuses the probe may close it before the request is
      // sent: that is an answer too.
      if (::send(probe.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
        return;
      }
      pollfd ready{probe.get(), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0))) == 1) return;
    }
    FAIL() << "the helper did not answer";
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
// each connection at once, until it is destroyed. The answer is written by
// the server itself or, given `writer`, by that program in a child process
// that holds the connection as its descriptor 3 and gets the reply's frame in
// a file as its argument.
class ImpostorServer {
 public:
  ImpostorServer(const std::string& path, const std::optional<std::string>& answer,
                 std::vector<std::string> writer = {})
      : frameFile_(path + ".reply") {
    std::string error;
    listening_ = host::listenOn(path, &error);
    EXPECT_GE(listening_, 0) << error;
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this, answer, writer] {
      for (;;) {
        pollfd p[2] = {{listening_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, 30000) <= 0 || p[1].revents != 0) return;
        const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (answer) serve(fd, *answer, writer);
        ::close(fd);
      }
    });
  }
  ~ImpostorServer() {
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
    ::close(listening_);
    ::unlink(frameFile_.c_str());
  }

 private:
  void serve(int fd, const std::string& answer, const std::vector<std::string>& writer) {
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
    if (writer.empty()) {
      (void)!::write(fd, reply.data(), reply.size());
    } else {
      std::ofstream(frameFile_, std::ios::binary) << reply;
      auto argv = writer;
      argv.push_back(frameFile_);
      // It lives until the client has gone (its destructor ends it).
      const Child writing(argv, {}, fd);
      drain(fd);
      return;
    }
    drain(fd);
  }

  static void drain(int fd) {
    char bytes[64];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
  }

  std::string frameFile_;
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

// Replies must come from the process that listens on the socket, identified
// when the connection was made: here that process is signed as the helper
// (this test program, in the test's registry), and the reply is written by
// it or by another process that holds the connection: one running unsigned
// code; one running code signed as the helper too, which stays after writing
// (as a process looks that writes and then runs signed code; a check of the
// reply's sender alone would believe it); and one that writes and then runs
// the signed helper.
TEST_F(ListenerMode, SensorctlTakesRepliesOnlyFromTheProcessItConnectedTo) {
  sign(buildDir() + "/sensorctl", std::string(sensor_helper::HelperConstants::appIdentifier));
  const std::string helperId(sensor_helper::HelperConstants::helperIdentifier);
  char self[4096] = "";
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  sign(std::string(self, static_cast<std::size_t>(length)), helperId);
  const std::string signedCat = root + "/cat";
  ASSERT_EQ(run({"/bin/cp", "/bin/cat", signedCat}).exitStatus, 0);
  sign(signedCat, helperId);
  const std::string never = root + "/never";  // a FIFO no one writes: opening it waits
  ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
  const std::string document = readFile(sourceDir() + "/tests/golden/default.json");
  struct Case {
    const char* what;
    std::vector<std::string> writer;
    int status;
  };
  // The frame file is the writer's last argument.
  const Case cases[] = {
      {"the listener itself", {}, 0},
      {"an unsigned process", {"/bin/sh", "-c", "cat \"$0\" >&3"}, 10},
      {"a process signed as the helper",
       {"/bin/sh", "-c", "exec \"$0\" \"$2\" \"$1\" >&3", signedCat, never},
       10},
      {"a process that then runs the signed helper",
       {"/bin/sh", "-c", "cat \"$1\" >&3; exec \"$0\" --print >/dev/null",
        buildDir() + "/sensor-helper"},
       10},
  };
  for (const auto& c : cases) {
    {
      ImpostorServer server(socketPath(), document, c.writer);
      auto outcome = sensorctl({"--json"});
      EXPECT_EQ(outcome.exitStatus, c.status) << c.what << ": " << outcome.err;
      if (c.status == 0) {
        EXPECT_TRUE(sensor_helper::readSnapshot(outcome.out)) << c.what;
      } else {
        EXPECT_EQ(outcome.out, "") << c.what << ": nothing of that reply is shown";
        EXPECT_THAT(outcome.err, HasSubstr("not the helper")) << c.what;
      }
    }
    ::unlink(socketPath().c_str());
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
    EXPECT_FALSE(testing_support::present(socketPath())) << "the socket file goes: " << signal;
  }
}

// The helper removes only the file it made: one that took its place while
// it ran is someone else's.
TEST_F(ListenerMode, AHelperLeavesASocketFileItDidNotMake) {
  startHelper();
  ::unlink(socketPath().c_str());
  std::string error;
  const host::Descriptor other(host::listenOn(socketPath(), &error));
  ASSERT_TRUE(other.valid()) << error;
  helper->kill(SIGTERM);
  auto ended = helper->wait(60s);
  helper.reset();
  EXPECT_EQ(ended.exitStatus, 0);
  struct stat info {};
  EXPECT_EQ(::lstat(socketPath().c_str(), &info), 0) << "the other socket file stays";
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
}

// A helper that ends after it replied is still the helper: eight fetches wait
// in the queue of a stopped helper, their clients are stopped once their
// requests are written, the helper goes on and is told to stop, and the
// clients read what came only after it ended. When the helper had replied
// before the stop, every client shows its snapshot; when the stop came at
// once, a client shows its snapshot or says truthfully that the helper closed
// or is not running, and never calls it an impostor.
TEST_F(ListenerMode, RepliesReadAfterTheHelperEndedAreBelieved) {
  sign(buildDir() + "/sensorctl", std::string(sensor_helper::HelperConstants::appIdentifier));
  for (const bool repliedFirst : {true, false}) {
    SCOPED_TRACE(repliedFirst ? "replied before the stop" : "stopped at once");
    startHelper();
    helper->kill(SIGSTOP);
    std::vector<std::unique_ptr<Child>> clients;
    std::vector<host::Descriptor> sockets;
    for (int i = 0; i < 8; ++i) {
      clients.push_back(std::make_unique<Child>(
          std::vector<std::string>{buildDir() + "/sensorctl", "--json"}, environment));
    }
    for (auto& client : clients) {
      sockets.push_back(requestWritten(client->pid()));
      ASSERT_GT(queuedBytes(sockets.back(), SIOCOUTQ), 0) << "a request waits in the queue";
      client->kill(SIGSTOP);
    }
    helper->kill(SIGCONT);
    if (repliedFirst) {
      ASSERT_TRUE(waitFor([&] {
        return std::all_of(sockets.begin(), sockets.end(),
                           [](const auto& s) { return queuedBytes(s, FIONREAD) > 0; });
      })) << "every client has its reply waiting";
    }
    helper->kill(SIGTERM);
    auto ended = helper->wait(60s);
    helper.reset();
    ASSERT_EQ(ended.exitStatus, 0) << ended.err;
    for (auto& client : clients) {
      client->kill(SIGCONT);
      auto outcome = client->wait(60s);
      EXPECT_NE(outcome.exitStatus, 10) << outcome.err;
      EXPECT_THAT(outcome.err, ::testing::Not(HasSubstr("not the helper")));
      if (repliedFirst || outcome.exitStatus == 0) {
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
        EXPECT_TRUE(sensor_helper::readSnapshot(outcome.out)) << outcome.out;
      } else {
        EXPECT_THAT(outcome.exitStatus, ::testing::AnyOf(3, 9)) << outcome.err;
        EXPECT_EQ(outcome.out, "");
      }
    }
  }
}

// A successful uninstall whose reply is read after the helper has ended.
TEST_F(ListenerMode, AnUninstallReplyReadAfterTheHelperEndedIsBelieved) {
  auto installed =
      run({sourceDir() + "/scripts/install.sh", "--home", home, "--build", buildDir()});
  ASSERT_EQ(installed.exitStatus, 0) << installed.err;
  sign(buildDir() + "/sensorctl", std::string(sensor_helper::HelperConstants::appIdentifier));
  startHelper();
  helper->kill(SIGSTOP);
  Child uninstalling({buildDir() + "/sensorctl", "uninstall"}, environment);
  const auto socket = requestWritten(uninstalling.pid());
  ASSERT_GT(queuedBytes(socket, SIOCOUTQ), 0) << "the request waits in the queue";
  uninstalling.kill(SIGSTOP);
  helper->kill(SIGCONT);
  auto ended = helper->wait(60s);
  helper.reset();
  ASSERT_EQ(ended.exitStatus, 0) << "it removed itself and ended: " << ended.err;
  EXPECT_GT(queuedBytes(socket, FIONREAD), 0) << "its reply waits, unread";
  uninstalling.kill(SIGCONT);
  auto outcome = uninstalling.wait(60s);
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_THAT(outcome.out, ::testing::StartsWith("the helper removed itself\n"));
  EXPECT_FALSE(testing_support::present(socketPath()));
}

// A socket on which no connection is taken is reported within sensorctl's
// deadline instead of waited on in connect() or forever: as busy when its
// queue stays full, as no reply in time when a connection waits in it.
TEST_F(ListenerMode, AServiceThatTakesNoConnectionIsReportedWithinTheDeadline) {
  sign(buildDir() + "/sensorctl", std::string(sensor_helper::HelperConstants::appIdentifier));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
  const auto connectNow = [&] {
    host::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return std::make_pair(rc == 0 ? 0 : errno, std::move(fd));
  };
  struct Case {
    const char* what;
    bool full;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"a full queue", true, 12, "busy"},
      {"a connection left waiting", false, 7, "in time"},
  };
  for (const auto& c : cases) {
    std::string error;
    const host::Descriptor listening(host::listenOn(socketPath(), &error));
    ASSERT_TRUE(listening.valid()) << error;
    std::pair<int, host::Descriptor> filler;
    if (c.full) {
      ASSERT_EQ(::listen(listening.get(), 0), 0) << "a queue of one connection";
      filler = connectNow();
      ASSERT_EQ(filler.first, 0);
      ASSERT_EQ(connectNow().first, EAGAIN) << "the queue is full";
    }
    auto outcome = sensorctl({"--json"});
    EXPECT_EQ(outcome.exitStatus, c.status) << c.what << ": " << outcome.err;
    EXPECT_FALSE(outcome.timedOut) << c.what;
    EXPECT_LT(outcome.elapsed, 40s) << c.what;
    EXPECT_EQ(outcome.out, "") << c.what;
    EXPECT_THAT(outcome.err, HasSubstr(c.says)) << c.what;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    ::unlink(socketPath().c_str());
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
  helper->kill(SIGTERM);
  auto ended = helper->wait(60s);
  helper.reset();
  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_TRUE(testing_support::present(socketPath())) << "the service manager's file stays";
}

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

}  // namespace sensor_helper
