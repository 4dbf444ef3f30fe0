#include "platform/linux/ipc/socket_listener.h"

#include <sys/socket.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/linux/ipc/server_connection.h"

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif

namespace sensor_helper {

namespace host::ipc {

namespace {

class ListenerState final : public platform::Listener,
                            public std::enable_shared_from_this<ListenerState> {
 public:
  ListenerState(Machinery& machinery, int fd, const SocketXPCOptions& options)
      : io_(machinery.io),
        acceptor_(io_),
        options_(options),
        shared_(std::make_shared<ServerShared>(machinery, options)) {
    if (fd >= 0) {
      asio::error_code error;
      acceptor_.assign(stream_protocol(), fd, error);
      acceptor_.non_blocking(true, error);
      // Accepted sockets inherit these: every byte carries its sender.
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
      if (options.kernelPidfds) ::setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on);
    }
  }

  void setDelegate(platform::ListenerDelegate* delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
  }

  void resume() override {
    std::lock_guard lock(mutex_);
    suspended_ = false;
    armLocked();
  }

  void suspend() override {
    std::lock_guard lock(mutex_);
    suspended_ = true;
  }

  void finish(std::function<void()> done) override {
    std::set<std::shared_ptr<ServerConnection>> connections;
    {
      std::lock_guard lock(mutex_);
      suspended_ = true;
      finished_ = std::move(done);
      connections = connections_;
      if (connections_.empty()) return runFinishedLocked();
    }
    for (auto& c : connections) c->finish();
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
        self->unadmitted_.clear();
        self->makingRoom_.clear();
      }
      for (auto& c : connections) c->close();
    });
  }

 private:
  // Under the mutex: waits for the next connection unless waiting already,
  // suspended, closed, or at the cap with no one to make room.
  void armLocked() {
    if (waiting_ || suspended_ || closed_ || !acceptor_.is_open() || !roomLocked()) return;
    waiting_ = true;
    acceptor_.async_wait(
        stream_protocol::acceptor::wait_read,
        [self = shared_from_this()](const asio::error_code& error) { self->readable(error); });
  }

  // Under the mutex: whether a newcomer can be taken, below the cap or in
  // place of a connection that has not been admitted yet.
  bool roomLocked() const {
    return connections_.size() - makingRoom_.size() < options_.maxConnections ||
           !unadmitted_.empty();
  }

  // Under the mutex, at the cap: the oldest connection that has had no
  // request delivered ends to make room. An admitted one never does.
  void makeRoomLocked() {
    if (connections_.size() - makingRoom_.size() < options_.maxConnections) return;
    if (unadmitted_.empty()) return;
    auto oldest = unadmitted_.begin();
    auto connection = std::move(oldest->second);
    unadmitted_.erase(oldest);
    makingRoom_.insert(connection);
    connection->close();
  }

  void readable(const asio::error_code& error) {
    std::lock_guard lock(mutex_);
    waiting_ = false;
    if (error == asio::error::operation_aborted || closed_) return;
    if (!error && !suspended_ && roomLocked()) {
      makeRoomLocked();
      takeLocked();
    }
    armLocked();
  }

  // Under the mutex, so that suspend() returns only between two of these:
  // takes one connection from the socket and asks the delegate at once.
  void takeLocked() {
    asio::error_code error;
    stream_protocol::socket socket(io_);
    acceptor_.accept(socket, error);
    if (error) return;
    auto connection = std::make_shared<ServerConnection>(shared_, std::move(socket));
    std::weak_ptr<ListenerState> weak = weak_from_this();
    std::weak_ptr<ServerConnection> weakConnection = connection;
    connection->onEnd = [weak, weakConnection] {
      auto self = weak.lock();
      auto c = weakConnection.lock();
      if (self && c) self->forget(c);
    };
    connection->onAdmitted = [weak, weakConnection] {
      auto self = weak.lock();
      auto c = weakConnection.lock();
      if (self && c) self->admitted(c);
    };
    connections_.insert(connection);
    unadmitted_.emplace(connection->identity(), connection);
    if (!delegate_ || !delegate_->shouldAcceptNewConnection(*this, *connection)) {
      connection->close();
    }
  }

  void admitted(const std::shared_ptr<ServerConnection>& connection) {
    std::lock_guard lock(mutex_);
    unadmitted_.erase(connection->identity());
  }

  void forget(const std::shared_ptr<ServerConnection>& connection) {
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
    unadmitted_.erase(connection->identity());
    makingRoom_.erase(connection);
    if (finished_ && connections_.empty()) return runFinishedLocked();
    armLocked();
  }

  void runFinishedLocked() {
    if (!finished_) return;
    asio::post(io_, std::exchange(finished_, nullptr));
  }

  asio::io_context& io_;
  stream_protocol::acceptor acceptor_;
  const SocketXPCOptions& options_;
  std::shared_ptr<ServerShared> shared_;
  std::recursive_mutex mutex_;
  platform::ListenerDelegate* delegate_ = nullptr;
  bool closed_ = false;
  bool suspended_ = true;
  bool waiting_ = false;
  std::function<void()> finished_;
  std::set<std::shared_ptr<ServerConnection>> connections_;
  // The connections taken that have had no request delivered, oldest first
  // (identities grow), and those ending to make room for a newcomer.
  std::map<platform::ConnectionIdentity, std::shared_ptr<ServerConnection>> unadmitted_;
  std::set<std::shared_ptr<ServerConnection>> makingRoom_;
};

class ListenerHandle final : public platform::Listener {
 public:
  explicit ListenerHandle(std::shared_ptr<ListenerState> state) : state_(std::move(state)) {}
  ~ListenerHandle() override { state_->shutdown(); }
  void setDelegate(platform::ListenerDelegate* delegate) override { state_->setDelegate(delegate); }
  void resume() override { state_->resume(); }
  void suspend() override { state_->suspend(); }
  void finish(std::function<void()> done) override { state_->finish(std::move(done)); }

 private:
  std::shared_ptr<ListenerState> state_;
};

}  // namespace

std::unique_ptr<platform::Listener> makeSocketListener(Machinery& machinery, int fd,
                                                       const SocketXPCOptions& options) {
  return std::make_unique<ListenerHandle>(std::make_shared<ListenerState>(machinery, fd, options));
}

}  // namespace host::ipc

}  // namespace sensor_helper
