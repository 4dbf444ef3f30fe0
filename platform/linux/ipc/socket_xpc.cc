#include "platform/linux/ipc/socket_xpc.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "platform/linux/codesign/requirement.h"
#include "platform/linux/ipc/service_socket.h"
#include "platform/linux/codesign/signing_registry.h"
#include "platform/linux/ipc/wire_format.h"

namespace host {

namespace {

using asio::local::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;

std::atomic<platform::ConnectionIdentity> nextIdentity{1};

// Reads frames from a socket and writes frames to it, on its own strand.
// Subclasses say what a decoded message means.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(asio::io_context& io, stream_protocol::socket socket, wire::Direction incoming,
           std::size_t maxQueued)
      : strand_(asio::make_strand(io)),
        socket_(std::move(socket)),
        incoming_(incoming),
        maxQueued_(maxQueued) {}
  virtual ~Endpoint() = default;

  void startReading() {
    asio::post(strand_, [self = shared_from_this()] { self->readMore(); });
  }

  // Inline when called on the connection's strand (a reply given at once),
  // posted to it otherwise.
  void send(std::string frame) {
    asio::dispatch(strand_, [self = shared_from_this(), frame = std::move(frame)]() mutable {
      if (self->ended_) return;
      self->queuedBytes_ += frame.size();
      self->outbox_.push_back(std::move(frame));
      if (self->queuedBytes_ > self->maxQueued_) return self->end();
      if (!self->writing_) self->writeNext();
    });
  }

  // Ends the connection from any thread.
  void close() {
    asio::post(strand_, [self = shared_from_this()] { self->end(); });
  }

 protected:
  // On the strand. Returns false to end the connection.
  virtual bool received(wire::Message message) = 0;
  // On the strand, once.
  virtual void ended() = 0;

  Strand strand_;
  stream_protocol::socket socket_;
  bool ended_ = false;

  void end() {
    if (ended_) return;
    ended_ = true;
    asio::error_code ignored;
    socket_.shutdown(stream_protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
    outbox_.clear();
    ended();
  }

 private:
  void readMore() {
    if (ended_) return;
    socket_.async_read_some(
        asio::buffer(chunk_),
        asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& error,
                                                                 std::size_t size) {
          if (error) return self->end();
          self->inbox_.append(self->chunk_.data(), size);
          if (self->drainInbox()) self->readMore();
        }));
  }

  bool drainInbox() {
    std::size_t offset = 0;
    for (;;) {
      wire::Message message;
      std::size_t consumed = 0;
      const auto outcome = wire::decode(std::string_view(inbox_).substr(offset), incoming_,
                                        &message, &consumed);
      if (outcome == wire::Decoded::needMore) break;
      if (outcome == wire::Decoded::malformed || !received(std::move(message)) || ended_) {
        end();
        return false;
      }
      offset += consumed;
    }
    inbox_.erase(0, offset);
    return true;
  }

  void writeNext() {
    writing_ = true;
    asio::async_write(
        socket_, asio::buffer(outbox_.front()),
        asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& error,
                                                                 std::size_t) {
          if (error || self->ended_) return self->end();
          self->queuedBytes_ -= self->outbox_.front().size();
          self->outbox_.pop_front();
          if (self->outbox_.empty()) {
            self->writing_ = false;
          } else {
            self->writeNext();
          }
        }));
  }

  wire::Direction incoming_;
  std::size_t maxQueued_;
  std::array<char, 16384> chunk_{};
  std::string inbox_;
  std::deque<std::string> outbox_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
};

// The helper's end of one client connection.
class ServerConnection final : public Endpoint, public platform::Connection {
 public:
  ServerConnection(asio::io_context& io, stream_protocol::socket socket,
                   std::optional<platform::CodeIdentity> peer, std::size_t maxQueued)
      : Endpoint(io, std::move(socket), wire::Direction::toHelper, maxQueued),
        peer_(std::move(peer)) {}

  platform::ConnectionIdentity identity() const override { return identity_; }
  void setCodeSigningRequirement(std::string requirement) override {
    requirement_ = std::move(requirement);
  }
  void setExportedInterface(platform::Interface interface) override { interface_ = interface; }
  void setExportedObject(std::shared_ptr<HelperXPCProtocol> object) override {
    exported_ = std::move(object);
  }
  void setInvalidationHandler(std::function<void()> handler) override {
    invalidation_ = std::move(handler);
  }
  void setInterruptionHandler(std::function<void()> handler) override {
    interruption_ = std::move(handler);
  }

  void resume() override {
    asio::post(strand_, [self = std::static_pointer_cast<ServerConnection>(shared_from_this())] {
      if (self->requirement_ && !Requirement::admits(*self->requirement_, self->peer_)) {
        return self->end();  // refused: nothing is ever delivered
      }
      self->startReading();
    });
  }

  std::function<void()> onEnd;  // set by the listener before resume

 private:
  bool received(wire::Message message) override {
    if (!interface_.helperProtocol || !exported_) return false;
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Endpoint> weak = weak_from_this();
    const std::uint32_t id = message.id;
    auto replyWith = [weak, once, id](wire::Type type, std::optional<std::string> value) {
      if (once->exchange(true)) return;
      if (auto self = weak.lock()) self->send(wire::encode({type, id, std::move(value)}));
    };
    if (message.type == wire::Type::fetchSnapshot) {
      exported_->fetchSnapshot([replyWith](std::optional<std::string> document) {
        replyWith(wire::Type::snapshotReply, std::move(document));
      });
    } else {
      exported_->uninstall([replyWith](std::optional<std::string> text) {
        replyWith(wire::Type::uninstallReply, std::move(text));
      });
    }
    return true;
  }

  void ended() override {
    auto handler = std::move(invalidation_);
    interruption_ = nullptr;
    exported_.reset();
    if (handler) handler();
    if (onEnd) std::exchange(onEnd, nullptr)();
  }

  const platform::ConnectionIdentity identity_ = nextIdentity++;
  std::optional<platform::CodeIdentity> peer_;
  std::optional<std::string> requirement_;
  platform::Interface interface_;
  std::shared_ptr<HelperXPCProtocol> exported_;
  std::function<void()> invalidation_;
  std::function<void()> interruption_;
};

// The io_context that carries every connection's I/O and the threads that
// serve it (with none, the owner serves it in waitUntil()), and a separate
// admission thread that identifies new peers, so that hashing a peer's
// executable never holds up another connection's traffic.
struct Machinery {
  explicit Machinery(int threads)
      : io(threads <= 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT), admission(1) {
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
    if (threads > 0) pool.emplace_back([this] { admission.run(); });
  }
  ~Machinery() {
    work.reset();
    admissionWork.reset();
    io.stop();
    admission.stop();
    for (auto& t : pool) t.join();
  }
  asio::io_context io;
  asio::io_context admission;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::executor_work_guard<asio::io_context::executor_type> admissionWork =
      asio::make_work_guard(admission);
  std::vector<std::thread> pool;
};

class ListenerState final : public platform::Listener,
                            public std::enable_shared_from_this<ListenerState> {
 public:
  ListenerState(Machinery& machinery, int fd, const SocketXPCOptions& options)
      : io_(machinery.io), admission_(machinery.admission), acceptor_(io_), options_(options) {
    if (fd >= 0) {
      asio::error_code error;
      acceptor_.assign(stream_protocol(), fd, error);
    }
  }

  void setDelegate(platform::ListenerDelegate* delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
  }

  void resume() override {
    asio::post(io_, [self = shared_from_this()] { self->acceptNext(); });
  }

  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      delegate_ = nullptr;
    }
    asio::post(io_, [self = shared_from_this()] {
      asio::error_code ignored;
      self->acceptor_.close(ignored);
      std::set<std::shared_ptr<ServerConnection>> connections;
      {
        std::lock_guard lock(self->mutex_);
        connections.swap(self->connections_);
      }
      for (auto& c : connections) c->close();
    });
  }

 private:
  void acceptNext() {
    if (!acceptor_.is_open()) return;
    acceptor_.async_accept([self = shared_from_this()](const asio::error_code& error,
                                                       stream_protocol::socket socket) {
      if (error == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
      if (!error) {
        asio::post(self->admission_, [self, socket = std::move(socket)]() mutable {
          self->admit(std::move(socket));
        });
      }
      self->acceptNext();
    });
  }

  // On the admission thread: identify the peer, then offer the connection.
  void admit(stream_protocol::socket socket) {
    const std::string registry =
        options_.registryPath.empty() ? SigningRegistry::defaultPath() : options_.registryPath;
    auto peer = identifyPeer(socket.native_handle(), registry, options_.hooks);
    auto connection = std::make_shared<ServerConnection>(io_, std::move(socket), std::move(peer),
                                                         options_.maxQueuedReplyBytes);
    std::weak_ptr<ListenerState> weak = weak_from_this();
    std::weak_ptr<ServerConnection> weakConnection = connection;
    connection->onEnd = [weak, weakConnection] {
      auto self = weak.lock();
      auto c = weakConnection.lock();
      if (!self || !c) return;
      std::lock_guard lock(self->mutex_);
      self->connections_.erase(c);
    };
    platform::ListenerDelegate* delegate = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      delegate = delegate_;
      // Kept alive by the machinery until it ends.
      connections_.insert(connection);
    }
    if (!delegate || !delegate->shouldAcceptNewConnection(*this, *connection)) {
      connection->close();
    }
  }

  asio::io_context& io_;
  asio::io_context& admission_;
  stream_protocol::acceptor acceptor_;
  const SocketXPCOptions& options_;
  std::mutex mutex_;
  platform::ListenerDelegate* delegate_ = nullptr;
  bool closed_ = false;
  std::set<std::shared_ptr<ServerConnection>> connections_;
};

class ListenerHandle final : public platform::Listener {
 public:
  explicit ListenerHandle(std::shared_ptr<ListenerState> state) : state_(std::move(state)) {}
  ~ListenerHandle() override { state_->shutdown(); }
  void setDelegate(platform::ListenerDelegate* delegate) override { state_->setDelegate(delegate); }
  void resume() override { state_->resume(); }

 private:
  std::shared_ptr<ListenerState> state_;
};

// The app's end of a connection.
class ClientState final : public Endpoint {
 public:
  using Ending = platform::ClientConnection::Ending;

  ClientState(asio::io_context& io, std::string serviceName, std::size_t maxQueued)
      : Endpoint(io, stream_protocol::socket(io), wire::Direction::toClient, maxQueued),
        serviceName_(std::move(serviceName)) {}

  // Connects on the calling thread; a service that cannot be reached ends the
  // connection as "not running".
  void resume() {
    auto path = servicePath(serviceName_, nullptr);
    asio::error_code error;
    if (path) socket_.connect(stream_protocol::endpoint(*path), error);
    if (!path || error) {
      ending_ = Ending::notRunning;
      return close();
    }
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
      self->send(wire::encode({type, id, std::nullopt}));
    });
  }

  void setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    invalidation_ = std::move(handler);
  }

  Ending ending() const { return ending_.load(); }

 private:
  bool received(wire::Message message) override {
    auto it = pending_.find(message.id);
    if (it == pending_.end() || it->second.first != message.type) {
      ending_ = Ending::malformed;
      return false;
    }
    auto reply = std::move(it->second.second);
    pending_.erase(it);
    reply(std::move(message.value));
    return true;
  }

  void ended() override {
    Ending expected = Ending::none;
    ending_.compare_exchange_strong(expected, Ending::closed);
    pending_.clear();
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      handler = std::move(invalidation_);
    }
    if (handler) handler();
  }

  std::string serviceName_;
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
  void setInvalidationHandler(std::function<void()> handler) override {
    state_->setInvalidationHandler(std::move(handler));
  }
  void resume() override { state_->resume(); }
  void invalidate() override { state_->close(); }
  Ending ending() const override { return state_->ending(); }

 private:
  std::shared_ptr<ClientState> state_;
};

class SocketXPC final : public platform::XPC {
 public:
  explicit SocketXPC(SocketXPCOptions options) : options_(std::move(options)) {}

  std::unique_ptr<platform::Listener> listener(std::string_view machServiceName) override {
    int fd = std::exchange(options_.activatedSocket, -1);
    if (fd < 0) {
      // Nothing about the listener is examined: one that cannot listen simply
      // never receives a connection.
      if (auto path = servicePath(machServiceName, nullptr)) fd = listenOn(*path, nullptr);
    }
    return std::make_unique<ListenerHandle>(
        std::make_shared<ListenerState>(machinery(), fd, options_));
  }

  std::unique_ptr<platform::ClientConnection> connect(std::string_view machServiceName) override {
    return std::make_unique<ClientHandle>(std::make_shared<ClientState>(
        machinery().io, std::string(machServiceName), options_.maxQueuedReplyBytes));
  }

  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto& io = machinery().io;
    while (!done()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      if (options_.threads > 0) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            left, std::chrono::milliseconds(1)));
      } else {
        io.restart();
        io.run_one_for(left);
      }
    }
    return true;
  }

 private:
  // The threads start with the first listener or connection, so a process
  // that never talks (print mode) starts none.
  Machinery& machinery() {
    std::call_once(started_, [this] { machinery_.emplace(options_.threads); });
    return *machinery_;
  }

  SocketXPCOptions options_;
  std::once_flag started_;
  std::optional<Machinery> machinery_;
};

}  // namespace

std::unique_ptr<platform::XPC> makeSocketXPC(SocketXPCOptions options) {
  return std::make_unique<SocketXPC>(std::move(options));
}

}  // namespace host
