#include "platform/linux/ipc/socket_listener.h"

#include <sys/socket.h>

#include <algorithm>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/linux/ipc/server_connection.h"

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif

namespace sensor_helper {

namespace host::ipc {

namespace {

class ListenerState final : public platform::Listener,
                            public ConnectionOwner,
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
    std::vector<std::shared_ptr<ServerConnection>> connections;
    {
      std::lock_guard lock(mutex_);
      suspended_ = true;
      finished_ = std::move(done);
      if (taken_.empty()) return runFinishedLocked();
      connections.reserve(taken_.size());
      for (const auto& t : taken_) connections.push_back(t.connection);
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
      std::vector<Taken> taken;
      {
        std::lock_guard lock(self->mutex_);
        taken.swap(self->taken_);
        self->unadmitted_ = 0;
        self->makingRoom_ = 0;
      }
      for (auto& t : taken) t.connection->close();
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
    return taken_.size() - makingRoom_ < options_.maxConnections || unadmitted_ > 0;
  }

  // Under the mutex, at the cap: the oldest connection that has had no
  // request delivered ends to make room. An admitted one never does.
  void makeRoomLocked() {
    if (taken_.size() - makingRoom_ < options_.maxConnections) return;
    auto oldest = std::find_if(taken_.begin(), taken_.end(),
                               [](const Taken& t) { return t.stage == Stage::unadmitted; });
    if (oldest == taken_.end()) return;
    oldest->stage = Stage::makingRoom;
    --unadmitted_;
    ++makingRoom_;
    auto connection = oldest->connection;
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
    connection->owner = weak_from_this();
    taken_.push_back({connection->identity(), connection, Stage::unadmitted});
    ++unadmitted_;
    if (!delegate_ || !delegate_->shouldAcceptNewConnection(*this, *connection)) {
      connection->close();
    }
  }

  // On the connection's strand.
  void admitted(platform::ConnectionIdentity identity) override {
    std::lock_guard lock(mutex_);
    auto t = findLocked(identity);
    if (t == taken_.end() || t->stage != Stage::unadmitted) return;
    t->stage = Stage::admitted;
    --unadmitted_;
  }

  // On the connection's strand.
  void ended(platform::ConnectionIdentity identity) override {
    std::lock_guard lock(mutex_);
    auto t = findLocked(identity);
    if (t != taken_.end()) {
      if (t->stage == Stage::unadmitted) --unadmitted_;
      if (t->stage == Stage::makingRoom) --makingRoom_;
      taken_.erase(t);
    }
    if (finished_ && taken_.empty()) return runFinishedLocked();
    armLocked();
  }

  void runFinishedLocked() {
    if (!finished_) return;
    asio::post(io_, std::exchange(finished_, nullptr));
  }

  enum class Stage : std::uint8_t {
    unadmitted,  // no request delivered yet
    admitted,    // a request delivered
    makingRoom,  // ending to make room for a newcomer
  };
  struct Taken {
    platform::ConnectionIdentity identity;
    std::shared_ptr<ServerConnection> connection;
    Stage stage;
  };

  // Under the mutex: the connection `identity` among those taken, or end.
  std::vector<Taken>::iterator findLocked(platform::ConnectionIdentity identity) {
    auto t = std::lower_bound(
        taken_.begin(), taken_.end(), identity,
        [](const Taken& taken, platform::ConnectionIdentity i) { return taken.identity < i; });
    return t != taken_.end() && t->identity == identity ? t : taken_.end();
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
  // Every connection taken and not yet ended, oldest first (identities
  // grow), and how many of them are at the first and last stage.
  std::vector<Taken> taken_;
  std::size_t unadmitted_ = 0;
  std::size_t makingRoom_ = 0;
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
