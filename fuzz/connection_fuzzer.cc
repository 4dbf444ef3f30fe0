// Drives the real listener in this process through sequences of socket
// events: whole, partial and malformed request frames, pipelined requests,
// replies held back and released, reads withheld, closes, and changes of the
// process that writes (sent with explicit credentials). The identity of each
// connecting and writing process comes from an identifier the fuzzer injects
// (FakeIdentifier), which the machinery calls on production's path: at once
// or after queuing for hashing, and confirmed again for every later request.
// As production's cache of digests would have it, an input's executables are
// known from the start, or hashed the first time one of their processes is
// identified (the others waiting for the same file are then answered by that
// one digest), or hashed for every process.
// The machinery has no I/O thread of its own: the fuzzer's thread serves it
// when an input lets the helper's side run, and whenever it waits for the
// listener, so an input runs the same way every time and no step pays for
// handing work to another thread (the identification pool still hashes on
// its own threads).
// Checks:
// - nothing of a connection whose connector is refused is delivered;
// - no request of a refused sender, nor any after it, is delivered;
// - at most the in-flight limit of a connection's requests are unanswered;
// - every connection ends once its client is gone, and every delivered
//   request's reply callback is called once.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "contract/helper_constants.h"
#include "platform/linux/ipc/socket_xpc.h"
#include "platform/linux/ipc/wire_format.h"

namespace sensor_helper {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxInFlight = 4;
constexpr std::size_t kMaxClients = 4;  // connected at once in one input

// The runtime folder this process made; removed when it exits, also after a
// failure. Its socket's path has to fit an address, so the folder's does too.
char runtimeFolder[sizeof(sockaddr_un::sun_path)] = {};

void removeRuntimeFolder() {
  if (runtimeFolder[0] == '\0') return;
  std::error_code ignored;
  std::filesystem::remove_all(runtimeFolder, ignored);
}

[[noreturn]] void failed(const char* what) {
  std::fprintf(stderr, "connection fuzzer: %s\n", what);
  removeRuntimeFolder();
  std::abort();
}

// One connection's exported object: counts, and keeps replies until told.
// Called on the fuzzer's thread only (it serves the machinery).
class Exported : public sensor_helper::HelperXPCProtocol {
 public:
  void fetchSnapshot(SnapshotReply reply) override { take(std::move(reply)); }
  void uninstall(UninstallReply reply) override { take(std::move(reply)); }

  void take(std::function<void(std::optional<std::string>)> reply) {
    ++delivered;
    if (kept.size() + 1 > kMaxInFlight) failed("more requests in flight than the limit");
    if (holdReplies) {
      kept.push_back(std::move(reply));
    } else {
      reply(std::string("doc"));
    }
  }
  void release() {
    std::vector<std::function<void(std::optional<std::string>)>> replies;
    replies.swap(kept);
    for (auto& r : replies) {
      r(std::string("doc"));
      r(std::string("twice"));  // ignored
    }
  }

  bool holdReplies = false;
  int delivered = 0;
  std::vector<std::function<void(std::optional<std::string>)>> kept;
};

// Offered every connection; on the fuzzer's thread only.
class Delegate : public platform::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(platform::Listener&, platform::Connection& c) override {
    auto exported = std::make_shared<Exported>();
    c.setCodeSigningRequirement(sensor_helper::HelperConstants::appRequirement());
    c.setExportedInterface(platform::Interface::withHelperProtocol());
    c.setExportedObject(exported);
    c.setInvalidationHandler([this] { ++ended; });
    connections.push_back(exported);
    c.resume();
    return true;
  }

  std::vector<std::shared_ptr<Exported>> connections;
  int ended = 0;
};

// The fuzzer's process and its parent (the two processes an input writes
// as), taken once per input rather than asked of the kernel at every check.
std::atomic<pid_t> selfPid{0};
std::atomic<pid_t> parentPid{0};
// Who is admitted in this input.
std::atomic<pid_t> admittedPid{0};
std::atomic<bool> alsoAdmitted{false};  // the other of the fuzzer and its parent too

// When identifying a process of this input needs its executable hashed.
enum class Digests : int {
  known,       // never: every executable's digest is known
  hashedOnce,  // until its executable was hashed once in this input
  untrusted,   // always: no digest is trusted for a new process
};
std::atomic<Digests> digests{Digests::known};
// The executables (the fuzzer's, its parent's: each its own file) hashed in
// this input, one bit each (executableBit()).
std::atomic<unsigned> hashedExecutables{0};

unsigned executableBit(pid_t pid) {
  if (pid == selfPid.load()) return 1u;
  if (pid == parentPid.load()) return 2u;
  return 0u;  // no other process writes: never known
}

platform::CodeIdentity appIdentity() {
  platform::CodeIdentity identity;
  identity.identifier = std::string(sensor_helper::HelperConstants::appIdentifier);
  identity.anchorApple = true;
  identity.leafOU = std::string(sensor_helper::HelperConstants::teamIdentifier);
  return identity;
}

bool isAdmitted(pid_t pid) {
  return pid == admittedPid.load() ||
         (alsoAdmitted.load() && (pid == selfPid.load() || pid == parentPid.load()));
}

// Production's identifier in every way but where the identity comes from.
class FakeIdentifier final : public host::PeerIdentifier {
 public:
  // Hashes (the executable's digest is known from now on in this input).
  host::IdentityCheck identify(pid_t pid, uid_t, int, int) override {
    hashedExecutables.fetch_or(executableBit(pid));
    return checkOf(pid);
  }
  std::optional<host::IdentityCheck> identifyWithoutHashing(pid_t pid, uid_t, int,
                                                            host::FileIdentity* toHash,
                                                            int) override {
    const Digests now = digests.load();
    if (now == Digests::known ||
        (now == Digests::hashedOnce && (hashedExecutables.load() & executableBit(pid)) != 0)) {
      return checkOf(pid);
    }
    if (toHash) toHash->inode = static_cast<std::uint64_t>(pid);
    return std::nullopt;
  }
  // Holds while the process runs.
  bool stillHolds(int procFolder, const host::IdentityCheck&) const override {
    struct stat info {};
    return procFolder >= 0 && ::fstatat(procFolder, "stat", &info, 0) == 0;
  }

 private:
  static host::IdentityCheck checkOf(pid_t pid) {
    host::IdentityCheck check;
    if (isAdmitted(pid)) check.identity = appIdentity();
    return check;
  }
};

struct World {
  World() {
    std::signal(SIGPIPE, SIG_IGN);
    // Under TMPDIR when it is set (scripts/fuzz.sh sets it to a folder it
    // removes, also after a failure that skips removeRuntimeFolder).
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary && *temporary ? temporary : "/tmp") + "/connection-fuzz-XXXXXX";
    if (pattern.size() >= sizeof runtimeFolder || !::mkdtemp(pattern.data())) {
      failed("cannot make a runtime folder");
    }
    runtime = pattern;
    std::memcpy(runtimeFolder, pattern.c_str(), pattern.size() + 1);
    std::atexit(removeRuntimeFolder);
    path = runtime + "/" + std::string(sensor_helper::HelperConstants::machServiceName);
    if (path.size() >= sizeof(sockaddr_un::sun_path)) failed("TMPDIR is too long for a socket");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    host::SocketXPCOptions options;
    options.registryPath = runtime + "/none.json";
    options.frameTimeout = 2s;
    options.firstRequestTimeout = 2s;
    options.maxInFlight = kMaxInFlight;
    options.threads = 0;
    // One core runs the fuzzer: one thread hashes, as many as the pool needs
    // to show that identifying by hashing waits there and comes back.
    options.identificationThreads = 1;
    options.identifier = std::make_shared<FakeIdentifier>();
    xpc = host::makeSocketXPC(std::move(options));
    listener = xpc->listener(sensor_helper::HelperConstants::machServiceName);
    listener->setDelegate(&delegate);
    listener->resume();
  }
  // Serves the machinery until `done` holds (false after a generous time).
  bool waitFor(const std::function<bool()>& done) { return xpc->waitUntil(done, 30s); }
  // Runs what the machinery has ready, and waits for nothing.
  void runReady() {
    xpc->waitUntil([] { return false; }, 0ms);
  }
  std::string runtime, path;
  Delegate delegate;
  std::unique_ptr<platform::XPC> xpc;
  std::unique_ptr<platform::Listener> listener;
};

World& world() {
  static World* w = new World();
  return *w;
}

// The user and group every write names (the fuzzer's own, which never change).
const uid_t kUser = ::geteuid();
const gid_t kGroup = ::getegid();

// Writes `bytes` as process `pid` (our own pid needs no privilege; another
// needs root). False when the peer is gone.
bool writeAs(int fd, const std::string& bytes, pid_t pid) {
  iovec vector{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(ucred));
  ucred credentials{pid, kUser, kGroup};
  std::memcpy(CMSG_DATA(c), &credentials, sizeof credentials);
  ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && errno == EPERM)
    n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n >= 0;
}

// What the fuzzer knows of one client connection.
struct Client {
  int fd = -1;
  std::shared_ptr<Exported> exported;
  std::string unsent;          // the rest of a frame begun
  std::vector<pid_t> writers;  // who wrote the frame begun
  int allowed = 0;             // whole frames sent by the admitted process before any refusal
  bool refusedSeen = false;    // a frame with a refused writer (or more than one) was sent
};

int testOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  FuzzedDataProvider input(data, size);
  const pid_t self = ::getpid(), parent = ::getppid();
  selfPid = self;
  parentPid = parent;
  admittedPid = input.ConsumeBool() ? self : parent;
  alsoAdmitted = input.ConsumeBool();
  digests = static_cast<Digests>(input.ConsumeIntegralInRange(0, 2));
  hashedExecutables = 0;
  std::vector<Client> clients;
  clients.reserve(kMaxClients);
  int accepted = static_cast<int>(w.delegate.connections.size());
  const int endedBefore = w.delegate.ended;
  pid_t writer = self;
  for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
    const int op = input.ConsumeIntegralInRange(0, 8);
    Client* client =
        clients.empty()
            ? nullptr
            : &clients[input.ConsumeIntegralInRange<std::size_t>(0, clients.size() - 1)];
    switch (op) {
      case 0: {  // connect
        if (clients.size() >= kMaxClients) break;
        Client c;
        c.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, w.path.c_str(), w.path.size() + 1);
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          failed("cannot connect");
        }
        ++accepted;
        if (!w.waitFor(
                [&] { return static_cast<int>(w.delegate.connections.size()) >= accepted; })) {
          failed("a connection was not offered to the delegate");
        }
        c.exported = w.delegate.connections.back();
        c.exported->holdReplies = input.ConsumeBool();
        // The fuzzer itself connected: refused at once when it is not admitted.
        c.refusedSeen = !isAdmitted(self);
        clients.push_back(std::move(c));
        break;
      }
      case 1:
      case 2: {  // part of a request (pipelining when repeated)
        if (!client) break;
        if (client->unsent.empty()) {
          client->unsent = host::wire::encode(
              {input.ConsumeBool() ? host::wire::Type::fetchSnapshot : host::wire::Type::uninstall,
               input.ConsumeIntegral<std::uint32_t>(), std::nullopt});
          client->writers.clear();
        }
        const std::size_t n = input.ConsumeIntegralInRange<std::size_t>(1, client->unsent.size());
        const std::string part = client->unsent.substr(0, n);
        if (!writeAs(client->fd, part, writer)) break;
        client->unsent.erase(0, n);
        if (client->writers.empty() || client->writers.back() != writer) {
          client->writers.push_back(writer);
        }
        if (client->unsent.empty()) {
          const bool admitted = client->writers.size() == 1 && isAdmitted(client->writers[0]);
          if (!admitted) client->refusedSeen = true;
          if (admitted && !client->refusedSeen) ++client->allowed;
        }
        break;
      }
      case 3: {  // a malformed frame: its length is out of range
        if (!client || !client->unsent.empty()) break;
        const std::string junk =
            "\xff" + input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 11));
        writeAs(client->fd, junk, writer);
        client->refusedSeen = true;  // nothing after this may be delivered
        break;
      }
      case 4:  // another process writes from now on
        writer = writer == self ? parent : self;
        break;
      case 5: {  // read what came, or not
        if (!client) break;
        char buffer[4096];
        while (::recv(client->fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        break;
      }
      case 6:  // the held replies are given
        if (client) client->exported->release();
        break;
      case 7:  // the client goes
        if (client && client->fd >= 0) {
          ::close(client->fd);
          client->fd = -1;
        }
        break;
      case 8:  // the helper's side runs what is ready
        w.runReady();
        break;
    }
  }
  // The exported objects answer everything from now on: a connection whose
  // requests are all answered notices that its client has gone.
  for (auto& c : clients) {
    if (c.fd >= 0) ::close(c.fd);
    c.exported->holdReplies = false;
    c.exported->release();
  }
  const int expectedEnded = endedBefore + static_cast<int>(clients.size());
  if (!w.waitFor([&] { return w.delegate.ended >= expectedEnded; })) {
    for (auto& c : clients) {
      std::fprintf(stderr, "client: delivered %d allowed %d kept %zu\n", c.exported->delivered,
                   c.allowed, c.exported->kept.size());
    }
    std::fprintf(stderr, "ended %d expected %d\n", w.delegate.ended, expectedEnded);
    failed("a connection whose client left did not end");
  }
  for (auto& c : clients) {
    c.exported->release();
    if (c.exported->delivered > c.allowed) failed("a request that must not be was delivered");
  }
  // Every connection of this input has ended: forget them, so that the
  // fuzzer's own records do not grow from input to input, and let the
  // machinery finish what their ends left (cancelled waits hold the last
  // references), so that an input frees what it took: the leak check then
  // needs to look only when it did not.
  w.delegate.connections.clear();
  w.runReady();
  // The machinery keeps nothing of a connection that ended: its exported
  // object is held by the fuzzer alone.
  for (auto& c : clients) {
    if (c.exported.use_count() != 1) failed("a connection that ended is still held");
  }
  return 0;
}

}  // namespace

}  // namespace sensor_helper

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return sensor_helper::testOneInput(data, size);
}
