#include "platform/linux/ipc/socket_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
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

namespace host::ipc {

namespace {

// The app's end of a connection.
class ClientState final : public Endpoint {
 public:
  using Ending = platform::ClientConnection::Ending;

  ClientState(asio::io_context& io, std::string serviceName, const SocketXPCOptions& options)
      : Endpoint(io, stream_protocol::socket(io), options.maxQueuedReplyBytes),
        serviceName_(std::move(serviceName)),
        options_(options) {}

  void setCodeSigningRequirement(std::string requirement) { requirement_ = std::move(requirement); }

  // Connects on the calling thread; a service that cannot be reached ends the
  // connection as "not running". The server's bytes carry the credentials of
  // the process that wrote them (which, with socket activation, is not the
  // socket's creator): one that is not who it must be ends the connection as
  // an impostor before anything it sent is delivered.
  void resume() {
    auto path = servicePath(serviceName_, nullptr);
    asio::error_code error;
    if (path) {
      socket_.open(stream_protocol(), error);
      const int on = 1;
      if (!error) {
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        if (options_.kernelPidfds && requirement_) {
          ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on);
        }
        socket_.connect(stream_protocol::endpoint(*path), error);
      }
    }
    if (!path || error) {
      ending_ = Ending::notRunning;
      return close();
    }
    if (!serverIsOurs()) {
      ending_ = Ending::impostor;
      return close();
    }
    socket_.non_blocking(true, error);
    startReading();
  }

  void request(wire::Type type, std::function<void(std::optional<std::string>)> reply) {
    asio::post(strand_, [self = std::static_pointer_cast<ClientState>(shared_from_this()), type,
                         reply = std::move(reply)]() mutable {
      if (self->ended_) return;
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
  // At connect: the socket's owner must be of our user id.
  bool serverIsOurs() {
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    return ::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) ==
               0 &&
           credentials.uid == ::geteuid();
  }

  // The process that wrote these bytes must be of our user id and, with a
  // requirement, satisfy it. Checked for every read; a process already found
  // good costs a few system calls.
  bool senderIsGenuine(Attached attached) {
    if (!attached.credentials || attached.credentials->pid <= 0) return false;
    const ucred& c = *attached.credentials;
    if (c.uid != user_) return false;
    if (!requirement_) return true;
    if (identifier_ && verifiedPid_ == c.pid &&
        identifier_->stillHolds(verifiedProcFolder_.get(), verifiedCheck_)) {
      return verifiedAdmitted_;
    }
    if (!identifier_) {
      identifier_.emplace(
          options_.registryPath.empty() ? SigningRegistry::defaultPath() : options_.registryPath,
          options_.hooks);
    }
    verifiedPid_ = c.pid;
    verifiedPidfd_ = senderPidfd(attached, c.pid);
    verifiedCheck_ = identifier_->identify(c.pid, c.uid, verifiedPidfd_.get());
    verifiedProcFolder_ = Descriptor(openProcFolder(c.pid, verifiedPidfd_.get()));
    verifiedAdmitted_ = Requirement::admits(*requirement_, verifiedCheck_.identity);
    return verifiedAdmitted_;
  }

  bool took(const char* data, std::size_t size, Attached attached) override {
    if (!senderIsGenuine(std::move(attached))) {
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
  pid_t verifiedPid_ = 0;
  Descriptor verifiedPidfd_;
  Descriptor verifiedProcFolder_;  // invalid: confirms nothing
  IdentityCheck verifiedCheck_;
  bool verifiedAdmitted_ = false;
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
