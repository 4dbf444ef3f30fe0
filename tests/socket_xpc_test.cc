// The IPC stand-in with real sockets and real peer processes.
#include "platform/linux/ipc/socket_xpc.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "contract/helper_constants.h"
#include "platform/linux/codesign/file_digest.h"
#include "platform/linux/codesign/signing_registry.h"
#include "platform/linux/descriptor.h"
#include "platform/linux/ipc/service_socket.h"
#include "platform/linux/ipc/wire_format.h"
#include "tests/subprocess.h"

namespace sensor_helper {

namespace {

using namespace std::chrono_literals;
using testing_support::buildDir;
using testing_support::Child;

const std::string kService(sensor_helper::HelperConstants::machServiceName);

std::string digestOfFile(const std::string& path) {
  const host::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return host::sha256OfDescriptor(fd.get()).value_or("");
}

// Answers every request at once, unless told to keep the replies.
class Exported : public sensor_helper::HelperXPCProtocol {
 public:
  void fetchSnapshot(SnapshotReply reply) override {
    const int n = ++requests;
    if (keepReplies) {
      std::lock_guard lock(mutex);
      kept.push_back(std::move(reply));
      mostKept = std::max(mostKept, kept.size());
    } else if (replyFromAnotherThread) {
      std::thread([reply = std::move(reply), n] {
        std::this_thread::sleep_for(5ms);
        reply("doc-" + std::to_string(n));
      }).detach();
    } else {
      reply("doc-" + std::to_string(n));
    }
  }
  void uninstall(UninstallReply reply) override { reply(std::nullopt); }

  std::atomic<int> requests{0};
  std::atomic<bool> keepReplies{false};
  std::atomic<bool> replyFromAnotherThread{false};
  std::mutex mutex;
  std::vector<SnapshotReply> kept;
  std::size_t mostKept = 0;
};

// Sets each connection up as the helper does and counts what happens.
class Delegate : public platform::ListenerDelegate {
 public:
  explicit Delegate(std::shared_ptr<Exported> exported) : exported_(std::move(exported)) {}

  bool shouldAcceptNewConnection(platform::Listener&, platform::Connection& c) override {
    const std::size_t nth = static_cast<std::size_t>(asked.load());
    c.setCodeSigningRequirement(nth < requirements.size()
                                    ? requirements[nth]
                                    : sensor_helper::HelperConstants::appRequirement());
    c.setExportedInterface(platform::Interface::withHelperProtocol());
    c.setExportedObject(exported_);
    c.setInvalidationHandler([this] {
      std::lock_guard lock(mutex_);
      ++invalidations_;
      changed_.notify_all();
    });
    c.setInterruptionHandler([] {});
    ++asked;
    c.resume();
    return true;
  }

  bool waitForInvalidations(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return invalidations_ >= count; });
  }
  int invalidations() {
    std::lock_guard lock(mutex_);
    return invalidations_;
  }

  std::atomic<int> asked{0};
  // The requirement of the n-th connection, when there is an n-th; the app's
  // otherwise. Set before serving.
  std::vector<std::string> requirements;

 private:
  std::shared_ptr<Exported> exported_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int invalidations_ = 0;
};

class SocketXPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // a raw write to a connection the helper ended
    root = testing_support::scratchDirectory("xpc");
    runtime = root + "/run";
    ::mkdir(runtime.c_str(), 0700);
    registryPath = root + "/registry.json";
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("HELPER_SIGNING_REGISTRY", registryPath.c_str(), 1);
  }

  void TearDown() override {
    listener.reset();
    xpc.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  // A copy of the peer program that is not signed: the same bytes and
  // `padding` zero bytes more (another digest).
  std::string unsignedPeer(std::size_t padding = 1) {
    const std::string copy = root + "/unsigned_peer";
    std::string bytes = testing_support::readFile(peerPath);
    EXPECT_FALSE(bytes.empty());
    bytes.append(padding, '\0');
    const host::Descriptor out(::open(copy.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0700));
    EXPECT_EQ(::write(out.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return copy;
  }

  std::string socketPath() const { return runtime + "/" + kService; }

  static bool sendRequest(int fd) {
    const std::string request =
        host::wire::encode({host::wire::Type::fetchSnapshot, 1, std::nullopt});
    return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
  }

  // The app asks on a new connection: its reply (or "<closed>") and how long
  // it took from connect to reply.
  std::pair<std::string, std::chrono::steady_clock::duration> appRequest() {
    const auto start = std::chrono::steady_clock::now();
    const host::Descriptor fd(rawClient());
    if (!sendRequest(fd.get())) return {"<closed>", std::chrono::steady_clock::now() - start};
    std::string reply = readFrame(fd.get());
    return {reply, std::chrono::steady_clock::now() - start};
  }

  // Waits until the listener has taken `count` connections in all.
  bool waitForAsked(int count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (delegate.asked < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return delegate.asked >= count;
  }

  void sign(const std::string& path, host::SigningEntry entry) {
    auto registry = host::SigningRegistry::load(registryPath, nullptr);
    registry->set(digestOfFile(path), std::move(entry));
    ASSERT_TRUE(registry->save(registryPath, nullptr));
  }

  static host::SigningEntry asApp() {
    return {std::string(sensor_helper::HelperConstants::appIdentifier),
            std::string(sensor_helper::HelperConstants::teamIdentifier), false, true};
  }

  void serve(host::PeerCheckHooks hooks = {}, host::SocketXPCOptions options = {}) {
    options.registryPath = registryPath;
    options.hooks = std::move(hooks);
    xpc = host::makeSocketXPC(std::move(options));
    listener = xpc->listener(kService);
    listener->setDelegate(&delegate);
    listener->resume();
  }

  testing_support::Outcome peer(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{peerPath, kService};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child(argv).wait(30s);
  }

  // A raw client on the service socket, for frames the real client never sends.
  int rawClient() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = runtime + "/" + kService;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  // Reads until the peer closes (true) or the time is up (false).
  static bool closedByPeer(int fd, std::string* received = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return true;
      if (received) received->append(buffer, static_cast<std::size_t>(n));
    }
    return false;
  }

  static std::string readFrame(int fd) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      host::wire::Message message;
      std::size_t consumed = 0;
      if (host::wire::decode(data, host::wire::Direction::toClient, &message, &consumed) ==
          host::wire::Decoded::message) {
        return message.value.value_or("<none>");
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    return "<closed>";
  }

  std::string root, runtime, registryPath;
  const std::string peerPath = buildDir() + "/xpc_test_peer";
  std::shared_ptr<Exported> exported = std::make_shared<Exported>();
  Delegate delegate{exported};
  std::unique_ptr<platform::XPC> xpc;
  std::unique_ptr<platform::Listener> listener;
};

TEST_F(SocketXPCTest, SignedPeerIsServed) {
  sign(peerPath, asApp());
  serve();
  auto outcome = peer({"--requests", "3"});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "reply 5\nreply 5\nreply 5\n");
  EXPECT_EQ(exported->requests, 3);
  EXPECT_EQ(delegate.asked, 1);
  EXPECT_TRUE(delegate.waitForInvalidations(1)) << "the peer's exit ends its connection";
  struct stat info {};
  ASSERT_EQ(::stat((runtime + "/" + kService).c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SocketXPCTest, AppStoreSignedPeerOfAnyTeamIsServed) {
  sign(peerPath,
       {std::string(sensor_helper::HelperConstants::appIdentifier), "OTHERTEAM1", true, true});
  serve();
  EXPECT_EQ(peer().exitStatus, 0);
}

TEST_F(SocketXPCTest, PeersThatFailTheRequirementGetNothing) {
  const std::string app(sensor_helper::HelperConstants::appIdentifier);
  const std::string team(sensor_helper::HelperConstants::teamIdentifier);
  const std::pair<const char*, std::optional<host::SigningEntry>> cases[] = {
      {"unsigned", std::nullopt},
      {"another identifier", host::SigningEntry{"org.example.other", team, true, true}},
      {"another team", host::SigningEntry{app, "OTHERTEAM1", false, true}},
      {"neither marker nor team", host::SigningEntry{app, std::nullopt, false, true}},
      {"no platform anchor", host::SigningEntry{app, team, true, false}},
  };
  serve();
  int expectedInvalidations = 0;
  for (const auto& [what, entry] : cases) {
    host::SigningRegistry().save(registryPath, nullptr);
    if (entry) sign(peerPath, *entry);
    auto outcome = peer();
    EXPECT_EQ(outcome.exitStatus, 3) << what;
    EXPECT_EQ(outcome.out, "") << what;
    EXPECT_TRUE(delegate.waitForInvalidations(++expectedInvalidations)) << what;
  }
  EXPECT_EQ(exported->requests, 0);
  EXPECT_EQ(delegate.asked, 5) << "the delegate is asked even for refused peers";
}

TEST_F(SocketXPCTest, EachConnectionIsJudgedByTheRequirementItWasGiven) {
  sign(peerPath, asApp());
  const std::string app = sensor_helper::HelperConstants::appRequirement();
  // The requirement of each connection in turn, and the peer's exit status
  // (3: refused).
  const std::pair<std::string, int> cases[] = {
      {app, 0},
      {app, 0},
      {"identifier \"org.example.other\"", 3},
      {"identifier (", 3},
      {app, 0},
      {"identifier \"" + std::string(sensor_helper::HelperConstants::appIdentifier) + "\"", 0},
      {"identifier \"org.example.other\"", 3},
  };
  for (const auto& [requirement, status] : cases) delegate.requirements.push_back(requirement);
  serve();
  int served = 0;
  for (const auto& [requirement, status] : cases) {
    const auto outcome = peer();
    EXPECT_EQ(outcome.exitStatus, status) << requirement << "\n" << outcome.err;
    if (status == 0) ++served;
  }
  EXPECT_EQ(exported->requests, served);
}

TEST_F(SocketXPCTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping a child's user id needs root";
  sign(peerPath, asApp());
  ::chmod(root.c_str(), 0711);
  ::chmod(runtime.c_str(), 0711);
  serve();
  ::chmod((runtime + "/" + kService).c_str(), 0666);
  auto outcome =
      Child({peerPath, "--socket", runtime + "/" + kService, "--uid", "65534"}).wait(30s);
  EXPECT_EQ(outcome.exitStatus, 3) << outcome.err;
  EXPECT_EQ(exported->requests, 0);
  EXPECT_TRUE(delegate.waitForInvalidations(1));
}

TEST_F(SocketXPCTest, PeerThatEndsDuringTheCheckFailsClosed) {
  sign(peerPath, asApp());
  std::atomic<pid_t> peerPid{0};
  std::atomic<bool> killed{false};
  host::PeerCheckHooks hooks;
  hooks.afterExecutableRead = [&] {
    while (peerPid == 0) std::this_thread::sleep_for(1ms);
    // The peer ends and is reaped: its pid could now be anyone's, so the
    // check must not pass.
    ::kill(peerPid, SIGKILL);
    ::waitpid(peerPid, nullptr, 0);
    killed = true;
  };
  serve(hooks);
  Child child({peerPath, kService});
  peerPid = child.pid();
  EXPECT_TRUE(delegate.waitForInvalidations(1));
  // The connection may end (the peer is gone) before the check returns.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!killed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(killed);
  child.markReaped();
  EXPECT_EQ(exported->requests, 0);
}

TEST_F(SocketXPCTest, RepliesFromAnotherThreadArrive) {
  sign(peerPath, asApp());
  exported->replyFromAnotherThread = true;
  serve();
  auto outcome = peer({"--requests", "20"});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 20);
}

TEST_F(SocketXPCTest, PeerThatLeavesMidRequestDisturbsNobody) {
  sign(peerPath, asApp());
  exported->keepReplies = true;
  serve();
  {
    Child leaving({peerPath, kService});
    while (exported->requests < 1) std::this_thread::sleep_for(1ms);
    leaving.kill(SIGKILL);
    leaving.reap();
  }
  ASSERT_TRUE(delegate.waitForInvalidations(1));
  {
    std::lock_guard lock(exported->mutex);
    exported->kept.front()("late");  // the reply of a connection that is gone
    exported->kept.front()("twice");
  }
  exported->keepReplies = false;
  EXPECT_EQ(peer().exitStatus, 0);
}

TEST_F(SocketXPCTest, MalformedFramesEndOnlyTheirOwnConnection) {
  sign("/proc/self/exe", asApp());
  serve();
  auto frame = [](std::uint32_t length, std::string payload) {
    std::string bytes;
    for (int s = 24; s >= 0; s -= 8) bytes += static_cast<char>((length >> s) & 0xff);
    return bytes + payload;
  };
  // A peer that sends half a frame and waits stays connected throughout.
  const int halfSender = rawClient();
  ASSERT_EQ(::write(halfSender, "\0\0", 2), 2);
  const std::string cases[] = {
      frame(0, ""),
      frame(host::wire::kMaxFrame + 1, ""),
      frame(5, std::string("\x7f\0\0\0\1", 5)),
      frame(6, std::string("\1\0\0\0\1x", 6)),
      host::wire::encode({host::wire::Type::snapshotReply, 1, std::string("x")}),
  };
  int invalidations = 0;
  for (const auto& bytes : cases) {
    const int fd = rawClient();
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
    EXPECT_TRUE(delegate.waitForInvalidations(++invalidations));
  }
  const int good = rawClient();
  const std::string request =
      host::wire::encode({host::wire::Type::fetchSnapshot, 42, std::nullopt});
  ASSERT_EQ(::write(good, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(readFrame(good), "doc-1");
  ::close(good);
  pollfd p{halfSender, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the half-sending peer is still connected and unanswered";
  ::close(halfSender);
}

// Waits until `count` requests have reached the exported object.
class SnapshotReplyWait {
 public:
  SnapshotReplyWait(Exported& exported, int count) : exported_(exported), count_(count) {}
  bool done() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (exported_.requests < count_) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  Exported& exported_;
  int count_;
};

// A delegate that keeps each connection unresumed until told.
class HoldingDelegate : public platform::ListenerDelegate {
 public:
  explicit HoldingDelegate(std::shared_ptr<Exported> exported) : exported_(std::move(exported)) {}
  bool shouldAcceptNewConnection(platform::Listener&, platform::Connection& c) override {
    c.setCodeSigningRequirement(sensor_helper::HelperConstants::appRequirement());
    c.setExportedInterface(platform::Interface::withHelperProtocol());
    c.setExportedObject(exported_);
    std::lock_guard lock(mutex);
    held = &c;
    return true;
  }
  std::mutex mutex;
  platform::Connection* held = nullptr;

 private:
  std::shared_ptr<Exported> exported_;
};

TEST_F(SocketXPCTest, NothingIsDeliveredBeforeResume) {
  sign("/proc/self/exe", asApp());
  HoldingDelegate holding(exported);
  host::SocketXPCOptions options;
  options.registryPath = registryPath;
  xpc = host::makeSocketXPC(std::move(options));
  listener = xpc->listener(kService);
  listener->setDelegate(&holding);
  listener->resume();
  const int fd = rawClient();
  const std::string request =
      host::wire::encode({host::wire::Type::fetchSnapshot, 7, std::nullopt});
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Admission hashes this (large, under sanitizers) executable first.
  platform::Connection* held = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!held && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    std::lock_guard lock(holding.mutex);
    held = holding.held;
  }
  ASSERT_TRUE(held);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(exported->requests, 0);
  held->resume();
  EXPECT_EQ(readFrame(fd), "doc-1");
  ::close(fd);
}

TEST_F(SocketXPCTest, CodeThePeerExecsIntoIsCheckedForItsOwnRequests) {
  sign(peerPath, asApp());
  // The same program with one byte more: another digest, unsigned.
  const std::string unsignedCopy = root + "/unsigned_peer";
  std::string bytes = testing_support::readFile(peerPath);
  ASSERT_FALSE(bytes.empty());
  bytes += '\0';
  {
    const host::Descriptor out(::open(unsignedCopy.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0700));
    ASSERT_EQ(::write(out.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  serve();
  auto outcome =
      Child({peerPath, "--socket", runtime + "/" + kService, "--then-exec", unsignedCopy})
          .wait(30s);
  EXPECT_EQ(outcome.out, "reply 5\n") << "the signed code's request is served";
  EXPECT_EQ(outcome.exitStatus, 3) << "the unsigned code's is not: " << outcome.err;
  EXPECT_TRUE(delegate.waitForInvalidations(1));
  EXPECT_EQ(exported->requests, 1);
}

// Another process that writes on a connection after the kernel pinned its
// first sender (here a signed child of the admitted client, which still runs)
// carries no pidfd of the kernel and cannot be pinned for sure: it gets
// nothing, and the connection ends.
TEST_F(SocketXPCTest, AnotherProcessWritingOnAPinnedConnectionGetsNothing) {
  {
    const host::Descriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (::setsockopt(probe.get(), SOL_SOCKET, 76 /* SO_PASSPIDFD */, &on, sizeof on) != 0) {
      GTEST_SKIP() << "this kernel gives no pidfds with messages";
    }
  }
  sign(peerPath, asApp());
  serve();
  auto outcome = Child({peerPath, "--socket", runtime + "/" + kService, "--then-fork"}).wait(30s);
  EXPECT_EQ(outcome.out, "reply 5\n") << "the first sender's request is served";
  EXPECT_EQ(outcome.exitStatus, 3) << "the second sender's is not: " << outcome.err;
  EXPECT_TRUE(delegate.waitForInvalidations(1));
  EXPECT_EQ(exported->requests, 1);
}

// The process that connected ends, its pid goes to signed code, and unsigned
// code that kept the connection sends a request: refused, with the kernel's
// pidfds and without them. Played in a private pid namespace, where the test
// chooses the next pid.
TEST_F(SocketXPCTest, PidReuseAdmitsNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private pid namespace needs root";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
  sign(peerPath, asApp());
  const std::string unsignedCopy = root + "/unsigned_peer";
  std::string bytes = testing_support::readFile(peerPath);
  bytes += '\0';
  {
    const host::Descriptor out(::open(unsignedCopy.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0700));
    ASSERT_EQ(::write(out.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  for (const char* mode : {"kernel", "fallback"}) {
    auto outcome = Child({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", peerPath,
                          "--pid-reuse", kService, unsignedCopy, mode})
                       .wait(60s);
    if (outcome.exitStatus == 6 || outcome.err.find("unshare failed") != std::string::npos) {
      GTEST_SKIP() << "pid namespaces are not available here: " << outcome.err;
    }
    EXPECT_EQ(outcome.out, "reused\n") << mode << ": " << outcome.err;
    EXPECT_EQ(outcome.exitStatus, 3) << mode << ": the unsigned holder must get nothing";
  }
}

TEST_F(SocketXPCTest, AConnectionServesAtMostItsLimitOfRequestsAtOnce) {
  sign("/proc/self/exe", asApp());
  exported->keepReplies = true;
  host::SocketXPCOptions options;
  options.maxInFlight = 4;
  serve({}, options);
  const int fd = rawClient();
  std::string pipelined;
  for (std::uint32_t id = 1; id <= 10; ++id) {
    pipelined += host::wire::encode({host::wire::Type::fetchSnapshot, id, std::nullopt});
  }
  ASSERT_EQ(::write(fd, pipelined.data(), pipelined.size()),
            static_cast<ssize_t>(pipelined.size()));
  // Each reply given lets one more request in; never more than four wait.
  for (int answered = 0; answered < 10; ++answered) {
    SnapshotReplyWait wait(*exported, answered + 1);
    ASSERT_TRUE(wait.done()) << answered;
    sensor_helper::HelperXPCProtocol::SnapshotReply reply;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!reply && std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(exported->mutex);
        if (!exported->kept.empty()) {
          reply = std::move(exported->kept.front());
          exported->kept.erase(exported->kept.begin());
          break;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(reply) << answered;
    reply("r");
  }
  EXPECT_EQ(exported->requests, 10);
  EXPECT_EQ(exported->mostKept, 4u);
  ::close(fd);
}

// The replies kept so far, once there are `count` of them (fewer when the
// time is up), taken from the exported object in the order of their requests.
std::vector<sensor_helper::HelperXPCProtocol::SnapshotReply> takeKept(Exported& exported,
                                                                      std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      std::lock_guard lock(exported.mutex);
      if (exported.kept.size() >= count || std::chrono::steady_clock::now() > deadline) {
        return std::exchange(exported.kept, {});
      }
    }
    std::this_thread::sleep_for(1ms);
  }
}

// Replies given on another thread are written from there while the socket
// takes them; once it is full, the rest wait for the I/O thread behind what
// is left of the one before. Either way the client reads every reply whole,
// in the order of its requests.
TEST_F(SocketXPCTest, RepliesGivenElsewhereKeepTheirOrderWhenTheSocketFills) {
  sign("/proc/self/exe", asApp());
  exported->keepReplies = true;
  host::SocketXPCOptions options;
  options.maxInFlight = 16;
  serve({}, options);
  const host::Descriptor fd(rawClient());
  std::string pipelined;
  for (std::uint32_t id = 1; id <= 16; ++id) {
    pipelined += host::wire::encode({host::wire::Type::fetchSnapshot, id, std::nullopt});
  }
  ASSERT_EQ(::write(fd.get(), pipelined.data(), pipelined.size()),
            static_cast<ssize_t>(pipelined.size()));
  auto replies = takeKept(*exported, 16);
  ASSERT_EQ(replies.size(), 16u);
  // Four times what a Unix socket holds by default, given before the client
  // reads anything.
  const std::string body(256 * 1024, 'x');
  for (std::size_t i = 0; i < replies.size(); ++i) replies[i](std::to_string(i + 1) + ":" + body);
  std::string received;
  std::vector<host::wire::Message> frames;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  char buffer[65536];
  while (frames.size() < 16 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
    host::wire::Message message;
    std::size_t consumed = 0;
    while (host::wire::decode(received, host::wire::Direction::toClient, &message, &consumed) ==
           host::wire::Decoded::message) {
      frames.push_back(message);
      received.erase(0, consumed);
    }
  }
  ASSERT_EQ(frames.size(), 16u);
  for (std::uint32_t id = 1; id <= 16; ++id) {
    const auto& frame = frames[id - 1];
    EXPECT_EQ(frame.id, id);
    EXPECT_EQ(frame.value, std::to_string(id) + ":" + body) << id;
  }
  EXPECT_TRUE(received.empty());
}

// A reply given after its connection ended is written nowhere: not to the
// connection taken next, which the kernel may give the same descriptor.
TEST_F(SocketXPCTest, AReplyGivenAfterItsConnectionEndedReachesNoOtherConnection) {
  sign("/proc/self/exe", asApp());
  exported->keepReplies = true;
  serve();
  const int first = rawClient();
  ASSERT_TRUE(sendRequest(first));
  auto late = takeKept(*exported, 1);
  ASSERT_EQ(late.size(), 1u);
  ::close(first);
  ASSERT_TRUE(delegate.waitForInvalidations(1));
  const host::Descriptor second(rawClient());
  ASSERT_TRUE(sendRequest(second.get()));
  auto current = takeKept(*exported, 1);
  ASSERT_EQ(current.size(), 1u);
  late[0]("late");
  current[0]("current");
  EXPECT_EQ(readFrame(second.get()), "current");
}

// A client that reads its reply and leaves at once closes its end while the
// helper is still finishing the write: its connection must end all the same,
// however the end and the write's completion interleave.
TEST_F(SocketXPCTest, EveryClientThatTakesItsReplyAndLeavesEndsItsConnection) {
  sign("/proc/self/exe", asApp());
  serve();
  constexpr int kClients = 4, kRoundTrips = 100;
  const std::string request =
      host::wire::encode({host::wire::Type::fetchSnapshot, 1, std::nullopt});
  std::atomic<int> replies{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kRoundTrips; ++i) {
        const int fd = rawClient();
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
            readFrame(fd).rfind("doc-", 0) == 0) {
          ++replies;
        }
        ::close(fd);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(replies, kClients * kRoundTrips);
  EXPECT_TRUE(delegate.waitForInvalidations(kClients * kRoundTrips)) << delegate.invalidations();
}

TEST_F(SocketXPCTest, AFrameThatDoesNotCompleteInTimeEndsItsConnection) {
  sign("/proc/self/exe", asApp());
  host::SocketXPCOptions options;
  options.frameTimeout = std::chrono::milliseconds(200);
  serve({}, options);
  const int waiting = rawClient();
  const std::string request =
      host::wire::encode({host::wire::Type::fetchSnapshot, 1, std::nullopt});
  ASSERT_EQ(::write(waiting, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(readFrame(waiting), "doc-1") << "whole frames are served";
  const int half = rawClient();
  ASSERT_EQ(::write(half, request.data(), 3), 3);
  EXPECT_TRUE(closedByPeer(half)) << "three bytes of a frame, then nothing";
  EXPECT_TRUE(delegate.waitForInvalidations(1));
  ::close(half);
  ::close(waiting);
}

// A connection must send its first whole request in time; one that did is
// not ended by that deadline however long it stays.
TEST_F(SocketXPCTest, OnlyAConnectionThatSendsNoRequestInTimeEnds) {
  sign("/proc/self/exe", asApp());
  host::SocketXPCOptions options;
  options.firstRequestTimeout = 300ms;
  serve({}, options);
  const host::Descriptor asking(rawClient());
  ASSERT_TRUE(sendRequest(asking.get()));
  ASSERT_THAT(readFrame(asking.get()), ::testing::StartsWith("doc-"));
  const host::Descriptor silent(rawClient());  // its deadline comes after the first one's
  std::string received;
  EXPECT_TRUE(closedByPeer(silent.get(), &received));
  EXPECT_EQ(received, "") << "ended without a word";
  ASSERT_TRUE(sendRequest(asking.get()));
  EXPECT_THAT(readFrame(asking.get()), ::testing::StartsWith("doc-")) << "still served";
  EXPECT_EQ(delegate.invalidations(), 1);
}

// Connections that have had a request delivered keep their slots: beyond the
// cap, newcomers wait in the backlog until one of them leaves.
TEST_F(SocketXPCTest, BeyondTheConnectionCapNewcomersWaitInTheBacklog) {
  sign("/proc/self/exe", asApp());
  host::SocketXPCOptions options;
  options.maxConnections = 2;
  serve({}, options);
  const std::string request =
      host::wire::encode({host::wire::Type::fetchSnapshot, 1, std::nullopt});
  const int first = rawClient();
  const int second = rawClient();
  for (int fd : {first, second}) {
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    EXPECT_NE(readFrame(fd), "<closed>");
  }
  const int third = rawClient();  // connects: the kernel's backlog holds it
  ASSERT_EQ(::write(third, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(delegate.asked, 2);
  pollfd p{third, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the third is neither answered nor closed";
  ::close(first);
  EXPECT_NE(readFrame(third), "<closed>") << "taken once the first left";
  EXPECT_EQ(delegate.asked, 3);
  ::close(second);
  ::close(third);
}

TEST_F(SocketXPCTest, FinishingAnswersWhatWasReadAndTakesNoOneNew) {
  sign("/proc/self/exe", asApp());
  exported->keepReplies = true;
  serve();
  const int fd = rawClient();
  std::string requests;
  for (std::uint32_t id = 1; id <= 3; ++id) {
    requests += host::wire::encode({host::wire::Type::fetchSnapshot, id, std::nullopt});
  }
  ASSERT_EQ(::write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  SnapshotReplyWait read(*exported, 3);
  ASSERT_TRUE(read.done());
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  listener->finish([&] {
    std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
  });
  const int late = rawClient();  // waits in the backlog: not taken any more
  std::vector<sensor_helper::HelperXPCProtocol::SnapshotReply> kept;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (kept.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(exported->mutex);
      for (auto& reply : exported->kept) kept.push_back(std::move(reply));
      exported->kept.clear();
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(kept.size(), 3u);
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(finished) << "three requests read are not answered yet";
  }
  for (auto& reply : kept) reply("last");
  std::string received;
  EXPECT_TRUE(closedByPeer(fd, &received)) << "the connection ends once its replies are written";
  int replies = 0;
  for (std::string_view rest = received;;) {
    host::wire::Message message;
    std::size_t consumed = 0;
    if (host::wire::decode(rest, host::wire::Direction::toClient, &message, &consumed) !=
        host::wire::Decoded::message) {
      break;
    }
    ++replies;
    rest.remove_prefix(consumed);
  }
  EXPECT_EQ(replies, 3);
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return finished; }));
  EXPECT_EQ(delegate.asked, 1) << "the late connection was never taken";
  ::close(late);
  ::close(fd);
}

TEST_F(SocketXPCTest, ServiceNotRunning) {
  auto outcome = peer();
  EXPECT_EQ(outcome.exitStatus, 4);
}

TEST_F(SocketXPCTest, SocketPathTooLongIsNoServiceNotACrash) {
  std::string deep = runtime;
  while (deep.size() < 120) {
    deep += "/deeper";
    ::mkdir(deep.c_str(), 0700);
  }
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  std::string error;
  EXPECT_FALSE(host::servicePath(kService, &error));
  EXPECT_THAT(error, ::testing::HasSubstr("too long"));
  auto outcome = Child({peerPath, kService}, {"XDG_RUNTIME_DIR=" + deep}).wait(30s);
  EXPECT_EQ(outcome.exitStatus, 4) << "not running";
  auto sensorctl = Child({buildDir() + "/sensorctl"}, {"XDG_RUNTIME_DIR=" + deep}).wait(30s);
  EXPECT_EQ(sensorctl.exitStatus, 3) << sensorctl.err;
}

TEST_F(SocketXPCTest, RuntimeDirectoryMustBeOurs) {
  std::string error;
  ::chmod(runtime.c_str(), 0777);
  EXPECT_FALSE(host::runtimeDirectory(&error));
  EXPECT_THAT(error, ::testing::HasSubstr("writable by others"));
  ::chmod(runtime.c_str(), 0700);
  const std::string link = root + "/link";
  ::symlink(runtime.c_str(), link.c_str());
  ::setenv("XDG_RUNTIME_DIR", link.c_str(), 1);
  EXPECT_FALSE(host::runtimeDirectory(&error));
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_FALSE(host::runtimeDirectory(&error));
  if (::geteuid() == 0) {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(host::runtimeDirectory(&error));
    EXPECT_THAT(error, ::testing::HasSubstr("another user"));
  }
  // The fallback folder is the user's own: made here, it goes again.
  const std::string fallbackFolder = "/tmp/sensor-helper-" + std::to_string(::geteuid());
  struct stat before {};
  const bool existed = ::lstat(fallbackFolder.c_str(), &before) == 0;
  ::unsetenv("XDG_RUNTIME_DIR");
  auto fallback = host::runtimeDirectory(&error);
  struct stat info {};
  const bool made = fallback && ::stat(fallback->c_str(), &info) == 0;
  if (!existed) ::rmdir(fallbackFolder.c_str());
  ASSERT_TRUE(fallback) << error;
  EXPECT_EQ(*fallback, fallbackFolder);
  EXPECT_TRUE(made);
  EXPECT_EQ(info.st_mode & 0077, 0u);
}

TEST_F(SocketXPCTest, StaleSocketIsReplacedLiveOneIsNot) {
  const std::string path = runtime + "/svc";
  std::string error;
  const int first = host::listenOn(path, &error);
  ASSERT_GE(first, 0) << error;
  EXPECT_LT(host::listenOn(path, &error), 0);
  EXPECT_THAT(error, ::testing::HasSubstr("in use"));
  ::close(first);  // the file stays behind, as after a crash
  const int second = host::listenOn(path, &error);
  EXPECT_GE(second, 0) << error;
  ::close(second);
  const std::string plain = runtime + "/plain";
  ::close(::open(plain.c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_LT(host::listenOn(plain, &error), 0) << "a file that is not a socket is left alone";
}

TEST_F(SocketXPCTest, SocketActivationServesTheInheritedSocket) {
  std::string error;
  const int listening = host::listenOn(runtime + "/activated", &error);
  ASSERT_GE(listening, 0) << error;
  const int saved = ::dup(3);
  ASSERT_EQ(::dup2(listening, 3), 3);
  ::close(listening);
  ::setenv("LISTEN_PID", std::to_string(::getpid() + 1).c_str(), 1);
  ::setenv("LISTEN_FDS", "1", 1);
  EXPECT_EQ(host::takeActivatedSocket(), -1) << "LISTEN_PID names another process";
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LISTEN_FDS", "1", 1);
  ::setenv("LISTEN_FDNAMES", "helper", 1);
  EXPECT_EQ(host::takeActivatedSocket(), 3);
  EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
  EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
  EXPECT_EQ(::fcntl(3, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  sign("/proc/self/exe", asApp());
  host::SocketXPCOptions options;
  options.registryPath = registryPath;
  options.activatedSocket = ::dup(3);
  xpc = host::makeSocketXPC(std::move(options));
  listener = xpc->listener(kService);
  listener->setDelegate(&delegate);
  listener->resume();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = runtime + "/activated";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request =
      host::wire::encode({host::wire::Type::fetchSnapshot, 1, std::nullopt});
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(readFrame(fd), "doc-1");
  ::close(fd);
  ::dup2(saved, 3);
  ::close(saved);
}

// The app, signed and already identified once, against connections that
// try to hold every slot: those of an unsigned process end before they send
// anything; idle or trickling ones of a signed process make room for it at
// the cap and end by the first-request deadline. The app is answered within
// 2 s every time, and its admitted connection is never cut off.
struct HostilePeers {
  const char* name;
  bool holdersSigned;                 // the holders are the test itself, signed as the app
  std::chrono::milliseconds trickle;  // 0: idle; else one byte per connection per period
};

class HostilePeerTest : public SocketXPCTest, public ::testing::WithParamInterface<HostilePeers> {};

TEST_P(HostilePeerTest, NeitherGetInNorLockTheAppOut) {
  constexpr int kHolders = 256;
  const HostilePeers& row = GetParam();
  sign("/proc/self/exe", asApp());
  const std::string holderProgram = row.holdersSigned ? "" : unsignedPeer();
  serve();
  // The app's admitted connection, which must never be cut off.
  const host::Descriptor app(rawClient());
  ASSERT_TRUE(sendRequest(app.get()));
  ASSERT_THAT(readFrame(app.get()), ::testing::StartsWith("doc-"));
  const int takenBefore = delegate.asked;

  std::optional<Child> unsignedHolder;
  std::mutex mutex;
  std::vector<int> holders;
  std::atomic<bool> stop{false};
  std::condition_variable stopped;
  std::thread trickler;
  if (row.holdersSigned) {
    for (int i = 0; i < kHolders; ++i) holders.push_back(rawClient());
  } else {
    unsignedHolder.emplace(
        std::vector<std::string>{holderProgram, "--hold", socketPath(), std::to_string(kHolders)});
  }
  if (row.trickle.count() > 0) {
    trickler = std::thread([&] {
      const std::string request =
          host::wire::encode({host::wire::Type::fetchSnapshot, 1, std::nullopt});
      std::unique_lock lock(mutex);
      for (std::size_t byte = 0; !stop; byte = (byte + 1) % request.size()) {
        for (int& fd : holders) {
          if (::send(fd, &request[byte], 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EPIPE) {
            ::close(fd);
            fd = rawClient();  // cut off: connects again
          }
        }
        stopped.wait_for(lock, row.trickle, [&] { return stop.load(); });
      }
    });
  }
  ASSERT_TRUE(waitForAsked(takenBefore + kHolders)) << delegate.asked;

  for (int round = 0; round < 3; ++round) {
    const auto [reply, elapsed] = appRequest();
    EXPECT_THAT(reply, ::testing::StartsWith("doc-")) << round;
    EXPECT_LT(elapsed, 2s) << round;
  }
  ASSERT_TRUE(sendRequest(app.get()));
  EXPECT_THAT(readFrame(app.get()), ::testing::StartsWith("doc-")) << "the admitted app stays";

  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  stopped.notify_all();
  if (trickler.joinable()) trickler.join();
  if (unsignedHolder) {
    const auto outcome = unsignedHolder->wait(60s);
    EXPECT_EQ(outcome.out, "closed 256\n") << "every unsigned connection ends unasked";
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  }
  // Nothing a holder sent was delivered, and no holder's connection stays
  // (so none keeps an idle helper running).
  for (int fd : holders) {
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
  }
  EXPECT_EQ(exported->requests, 5);
}

INSTANTIATE_TEST_SUITE_P(Table, HostilePeerTest,
                         ::testing::Values(HostilePeers{"IdleUnsigned", false, 0ms},
                                           HostilePeers{"IdleSigned", true, 0ms},
                                           HostilePeers{"Slowloris", true, 1000ms}),
                         [](const ::testing::TestParamInfo<HostilePeers>& row) {
                           return row.param.name;
                         });

// Unsigned code connects, writes a request and then execs signed code, which
// reads the reply, while idle connections hold every slot: the connector is
// identified when its connection is taken (in place of an idle one), as the
// unsigned code it still is, and gets nothing.
TEST_F(SocketXPCTest, ExecAfterWriteWhileTheSlotsAreHeldAdmitsNothing) {
  sign(peerPath, asApp());
  sign("/proc/self/exe", asApp());
  const std::string unsignedCopy = unsignedPeer();
  host::SocketXPCOptions options;
  options.maxConnections = 32;
  options.firstRequestTimeout = 600s;  // the holders keep their slots
  serve({}, options);
  std::vector<host::Descriptor> holders;
  for (int i = 0; i < 32; ++i) holders.emplace_back(rawClient());
  ASSERT_TRUE(waitForAsked(32));
  for (int round = 0; round < 3; ++round) {
    const auto outcome =
        Child({unsignedCopy, "--write-then-exec", socketPath(), peerPath}).wait(60s);
    EXPECT_EQ(outcome.exitStatus, 3) << round << ": " << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out, "") << round;
  }
  EXPECT_EQ(exported->requests, 0);
}

// Processes of a big unsigned executable whose time stamps change all the
// time ask in a loop, so that every one of them must be hashed anew. That
// file is hashed by one task at a time however many wait for it (here held
// in the hashing until the app has been answered), and the app, whose digest
// is cached, is identified without waiting behind it.
TEST_F(SocketXPCTest, AFileThatKeepsChangingDelaysNoOneElse) {
  constexpr int kSenders = 8;
  sign("/proc/self/exe", asApp());
  const std::string big = unsignedPeer(std::size_t{64} << 20);
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false, released = false;
  int hashing = 0, mostHashing = 0;
  host::PeerCheckHooks hooks;
  hooks.afterExecutableRead = [&] {
    std::unique_lock lock(mutex);
    if (!armed) return;
    mostHashing = std::max(mostHashing, ++hashing);
    changed.notify_all();
    changed.wait_for(lock, 30s, [&] { return released; });
    --hashing;
  };
  host::SocketXPCOptions options;
  options.identificationThreads = 4;
  serve(hooks, options);
  ASSERT_THAT(appRequest().first, ::testing::StartsWith("doc-")) << "identified once";
  {
    std::lock_guard lock(mutex);
    armed = true;
  }
  std::atomic<bool> stop{false};
  std::thread toucher([&] {
    std::unique_lock lock(mutex);
    while (!stop) {
      ::utimensat(AT_FDCWD, big.c_str(), nullptr, 0);
      changed.wait_for(lock, 1ms, [&] { return stop.load(); });
    }
  });
  std::vector<std::unique_ptr<Child>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(
        std::make_unique<Child>(std::vector<std::string>{big, "--hammer", socketPath()}));
  }
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return hashing > 0; }))
        << "the senders' file is being hashed";
  }
  for (int round = 0; round < 3; ++round) {
    const auto [reply, elapsed] = appRequest();
    EXPECT_THAT(reply, ::testing::StartsWith("doc-")) << round;
    EXPECT_LT(elapsed, 2s) << round;
  }
  {
    std::lock_guard lock(mutex);
    released = true;
    stop = true;
  }
  changed.notify_all();
  toucher.join();
  for (auto& sender : senders) {
    sender->kill(SIGKILL);
    sender->reap();
  }
  // The hook refers to this test's locals: the machinery goes first.
  listener.reset();
  xpc.reset();
  EXPECT_EQ(mostHashing, 1) << "one file, one hashing at a time";
}

// Requests followed by the end of the client's writing: every reply owed is
// written before the connection ends (replies come late, from another
// thread, after the end has been read).
TEST_F(SocketXPCTest, AHalfClosedClientGetsEveryReplyItIsOwed) {
  sign("/proc/self/exe", asApp());
  exported->replyFromAnotherThread = true;
  serve();
  for (int round = 0; round < 10; ++round) {
    const int fd = rawClient();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sendRequest(fd));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    std::string received;
    EXPECT_TRUE(closedByPeer(fd, &received)) << round;
    int replies = 0;
    for (std::size_t offset = 0;;) {
      host::wire::Message message;
      std::size_t consumed = 0;
      if (host::wire::decode(std::string_view(received).substr(offset),
                             host::wire::Direction::toClient, &message,
                             &consumed) != host::wire::Decoded::message) {
        break;
      }
      EXPECT_EQ(message.type, host::wire::Type::snapshotReply);
      ++replies;
      offset += consumed;
    }
    EXPECT_EQ(replies, 3) << round;
    ::close(fd);
  }
}

// The socket file appears only once the socket listens: a client that
// connects the moment it appears is never refused. A temporary left by a
// crash of a process with this pid does not stand in the way, and none is
// left behind, also when a live helper keeps the path.
TEST_F(SocketXPCTest, TheSocketFileAppearsOnlyOnceItListens) {
  const std::string path = runtime + "/svc";
  {
    const host::Descriptor crashed(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string temporary = runtime + "/.new." + std::to_string(::getpid());
    std::memcpy(address.sun_path, temporary.c_str(), temporary.size() + 1);
    ASSERT_EQ(::bind(crashed.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> connected{-1};
    std::thread client([&] {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!testing_support::present(path) && std::chrono::steady_clock::now() < deadline) {
      }
      const host::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    });
    std::string error;
    const host::Descriptor listening(host::listenOn(path, &error));
    client.join();
    ASSERT_TRUE(listening.valid()) << error;
    EXPECT_EQ(connected, 0) << round;
    EXPECT_LT(host::listenOn(path, &error), 0) << "a live socket stays";
    ::unlink(path.c_str());
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(runtime)) {
    left.push_back(entry.path().filename());
  }
  EXPECT_THAT(left, ::testing::IsEmpty());
}

}  // namespace

}  // namespace sensor_helper
