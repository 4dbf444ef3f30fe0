#include "platform/linux/ipc/socket_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/linux/codesign/peer_identity.h"
#include "platform/linux/codesign/requirement.h"
#include "platform/linux/codesign/signing_registry.h"
#include "platform/linux/ipc/endpoint.h"
#include "platform/linux/ipc/service_socket.h"
#include "platform/linux/ipc/wire_format.h"

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif

namespace sensor_helper {

namespace host::ipc {

namespace {

using Clock = std::chrono::steady_clock;

// How a connect to the service's socket went.
enum class Reach { connected, notRunning, busy };

// Connects a new non-blocking socket to `path`. A full queue (EAGAIN) is tried
// again, a little later each time, until `deadline`; then the service is busy.
// No such socket, or no one listening on it: not running.
Reach connectWithin(const std::string& path, bool passPidfd, Clock::time_point deadline,
                    Descriptor* connected) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Reach::notRunning;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return Reach::notRunning;
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    if (passPidfd) ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      *connected = std::move(fd);
      return Reach::connected;
    }
    if (errno != EAGAIN) return Reach::notRunning;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Reach::busy;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// What a probe of a connection whose listener is not the helper found.
enum class Probe { answered, closed, silent };

// Asks for a snapshot on `fd` and waits until `deadline` for the server to
// answer (any byte) or to close the connection; what it sent is not read.
Probe probe(int fd, Clock::time_point deadline) {
  const std::string frame = wire::encode({wire::Type::fetchSnapshot, 1, std::nullopt});
  const auto sent = sendWithoutWaiting(fd, frame);
  if (!sent || *sent != frame.size()) return Probe::closed;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Probe::silent;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return Probe::closed;
    if (ready <= 0) continue;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 1 ? Probe::answered : Probe::closed;
  }
}

// The identity of a process as a pidfd's file gives it: on pidfs every
// process has an inode of its own, so two pidfds of one process have the same
// one. Absent where pidfds are not of pidfs (older kernels).
std::optional<ino_t> pidfdInode(int pidfd) {
  constexpr long kPidfsMagic = 0x50494446;
  struct statfs where {};
  struct stat info {};
  if (pidfd < 0 || ::fstatfs(pidfd, &where) != 0 || where.f_type != kPidfsMagic ||
      ::fstat(pidfd, &info) != 0) {
    return std::nullopt;
  }
  return info.st_ino;
}

// The app's end of a connection.
//
// The helper is identified when the connection is made: the kernel records
// the process that listens on the socket as the peer of every connection made
// to it (SO_PEERCRED, SO_PEERPIDFD), and that process's code must satisfy the
// requirement. It is then pinned by its pidfd, and every byte read must come
// from that same process (the kernel's pidfd with the bytes has the same
// pidfs inode; without pidfs, the same pid). So a helper that ends after
// replying is still believed, and no other process, signed or not, can slip
// a reply in: one that writes, then runs signed code, wrote as someone else.
//
// With socket activation the socket was made, and listened on, by the service
// manager, which is what connections queued before the helper started see as
// their peer; the helper listens again as it starts (takeActivatedSocket()),
// which makes it the peer of later connections. A connection whose peer is
// not the helper is therefore used only as a probe: a snapshot is asked for
// on it and the answer (or the end) awaited, then a new connection is made
// and checked the same way, at most kConnectRounds times, all within the
// connect's deadline. Nothing read on a probe is delivered.
class ClientState final : public Endpoint {
 public:
  using Ending = platform::ClientConnection::Ending;

  // Connections made before one whose peer is the helper is given up.
  static constexpr int kConnectRounds = 3;

  ClientState(asio::io_context& io, std::string serviceName, const SocketXPCOptions& options)
      : Endpoint(io, stream_protocol::socket(io), options.maxQueuedReplyBytes),
        serviceName_(std::move(serviceName)),
        options_(options) {}

  void setCodeSigningRequirement(std::string requirement) { requirement_ = std::move(requirement); }

  // Connects on the calling thread, for at most options.connectTimeout; a
  // service that cannot be reached ends the connection as "not running", a
  // queue that stays full as "busy", a listener of another user, or one that
  // is not the helper while probes are answered, as an impostor.
  void resume() {
    auto path = servicePath(serviceName_, nullptr);
    if (!path) return endAs(Ending::notRunning);
    const auto deadline = Clock::now() + options_.connectTimeout;
    const bool passPidfd = options_.kernelPidfds && requirement_.has_value();
    bool answered = false;
    for (int round = 1;; ++round) {
      Descriptor fd;
      switch (connectWithin(*path, passPidfd, deadline, &fd)) {
        case Reach::notRunning:
          return endAs(Ending::notRunning);
        case Reach::busy:
          return endAs(Ending::busy);
        case Reach::connected:
          break;
      }
      auto peer = socketPeer(fd.get(), options_.kernelPidfds);
      Descriptor peerPidfd(peer ? peer->pidfd : -1);
      if (peer && peer->uid != user_) return endAs(Ending::impostor);
      if (peer && (!requirement_ || admits(*peer))) {
        pinned_.pid = peer->pid;
        pinned_.inode = pidfdInode(peerPidfd.get());
        pinned_.pidfd = std::move(peerPidfd);
        return start(std::move(fd));
      }
      if (round == kConnectRounds) return endAs(answered ? Ending::impostor : Ending::closed);
      const Probe found = probe(fd.get(), deadline);
      // No answer in time: the request waits for one, which cannot come.
      if (found == Probe::silent) return start(std::move(fd), /*read=*/false);
      answered = answered || found == Probe::answered;
    }
  }

  void request(wire::Type type, std::function<void(std::optional<std::string>)> reply) {
    asio::post(strand_, [self = std::static_pointer_cast<ClientState>(shared_from_this()), type,
                         reply = std::move(reply)]() mutable {
      if (self->ended_ || !self->serving_) return;
      const std::uint32_t id = self->nextId_++;
      const auto replyType = type == wire::Type::fetchSnapshot ? wire::Type::snapshotReply
                                                               : wire::Type::uninstallReply;
      self->pending_.emplace(id, std::make_pair(replyType, std::move(reply)));
      self->queue(wire::encode({type, id, std::nullopt}));
    });
  }

  void setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    invalidation_ = std::move(handler);
  }

  Ending ending() const { return ending_.load(); }

 private:
  // The process that listened on the socket when the connection was made.
  struct Pinned {
    pid_t pid = 0;
    Descriptor pidfd;
    std::optional<ino_t> inode;  // its pidfd's, on pidfs
  };

  void endAs(Ending ending) {
    setEnding(ending);
    close();
  }

  void start(Descriptor fd, bool read = true) {
    asio::error_code error;
    socket_.assign(stream_protocol(), fd.release(), error);
    if (error) return endAs(Ending::notRunning);
    socket_.non_blocking(true, error);
    serving_ = read;
    if (read) startReading();
  }

  // The listener's code satisfies the requirement (the same identity rules as
  // the helper applies to its clients).
  bool admits(const SocketPeer& peer) {
    if (!identifier_) {
      identifier_.emplace(
          options_.registryPath.empty() ? SigningRegistry::defaultPath() : options_.registryPath,
          options_.hooks);
    }
    const IdentityCheck check = identifier_->identify(peer.pid, peer.uid, peer.pidfd);
    return Requirement::admits(*requirement_, check.identity);
  }

  // The process that wrote these bytes must be of our user id and, with a
  // requirement, be the pinned one. A sender the kernel could make no pidfd
  // for had been reaped: it is the pinned one when it had its pid (no other
  // process can have had that pid while the pinned one ran).
  bool senderIsGenuine(const Attached& attached) const {
    if (!attached.credentials || attached.credentials->pid <= 0) return false;
    const ucred& c = *attached.credentials;
    if (c.uid != user_) return false;
    if (!requirement_) return true;
    if (attached.pidfd.valid() && pinned_.inode) {
      return pidfdInode(attached.pidfd.get()) == pinned_.inode;
    }
    return c.pid == pinned_.pid;
  }

  bool took(const char* data, std::size_t size, Attached attached) override {
    if (!senderIsGenuine(attached)) {
      setEnding(Ending::impostor);
      return false;
    }
    inbox_.append(data, size);
    std::size_t offset = 0;
    bool ok = true;
    for (;;) {
      wire::Message message;
      std::size_t consumed = 0;
      const auto outcome = wire::decode(std::string_view(inbox_).substr(offset),
                                        wire::Direction::toClient, &message, &consumed);
      if (outcome == wire::Decoded::needMore) break;
      if (outcome == wire::Decoded::malformed) {
        setEnding(Ending::malformed);
        ok = false;
        break;
      }
      offset += consumed;
      if (message.type == wire::Type::notAdmitted) {
        setEnding(Ending::notAdmitted);
        ok = false;
        break;
      }
      auto it = pending_.find(message.id);
      if (it == pending_.end() || it->second.first != message.type) {
        setEnding(Ending::malformed);
        ok = false;
        break;
      }
      auto reply = std::move(it->second.second);
      pending_.erase(it);
      reply(std::move(message.value));
      if (ended_) return false;
    }
    inbox_.erase(0, offset);
    return ok;
  }

  // A helper that refused this client wrote "not admitted" and closed, maybe
  // before the request went out: what it wrote is still to be read, and
  // tells why the connection ends.
  void sendFailed() override {
    if (readWhatIsThere()) end();
  }

  void setEnding(Ending ending) {
    Ending expected = Ending::none;
    ending_.compare_exchange_strong(expected, ending);
  }

  void ended() override {
    setEnding(Ending::closed);
    pending_.clear();
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      handler = std::move(invalidation_);
    }
    if (handler) handler();
  }

  std::string serviceName_;
  const SocketXPCOptions& options_;
  std::optional<std::string> requirement_;
  const uid_t user_ = ::geteuid();
  std::optional<CodeIdentifier> identifier_;
  Pinned pinned_;
  bool serving_ = false;  // set before the first request is posted; read on the strand
  std::string inbox_;
  std::uint32_t nextId_ = 1;
  std::map<std::uint32_t, std::pair<wire::Type, std::function<void(std::optional<std::string>)>>>
      pending_;
  std::mutex mutex_;
  std::function<void()> invalidation_;
  std::atomic<Ending> ending_{Ending::none};
};

class ClientHandle final : public platform::ClientConnection {
 public:
  explicit ClientHandle(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  ~ClientHandle() override { state_->close(); }

  void fetchSnapshot(SnapshotReply reply) override {
    state_->request(wire::Type::fetchSnapshot, std::move(reply));
  }
  void uninstall(UninstallReply reply) override {
    state_->request(wire::Type::uninstall, std::move(reply));
  }
  void setCodeSigningRequirement(std::string requirement) override {
    state_->setCodeSigningRequirement(std::move(requirement));
  }
  void setInvalidationHandler(std::function<void()> handler) override {
    state_->setInvalidationHandler(std::move(handler));
  }
  void resume() override { state_->resume(); }
  void invalidate() override { state_->close(); }
  Ending ending() const override { return state_->ending(); }

 private:
  std::shared_ptr<ClientState> state_;
};

}  // namespace

std::unique_ptr<platform::ClientConnection> makeSocketClient(asio::io_context& io,
                                                             std::string serviceName,
                                                             const SocketXPCOptions& options) {
  return std::make_unique<ClientHandle>(
      std::make_shared<ClientState>(io, std::move(serviceName), options));
}

}  // namespace host::ipc

}  // namespace sensor_helper
