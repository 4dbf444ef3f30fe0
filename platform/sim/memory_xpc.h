// The IPC machinery held in memory, for the deterministic simulation: a
// listener and connections whose every event the simulation causes itself, at
// the moment it chooses, on its one thread: a connection taken (offered to the
// delegate), a request sent, an interruption, an invalidation (in either order
// with interruptions, any number of times each). It keeps the guarantees of
// platform/xpc.h: nothing is delivered before resume(); a request is
// delivered only when the peer satisfies the requirement the helper set, and
// the first one that does not ends the connection in invalidation, with
// nothing delivered then or later; a reply callback may be called from any
// queue, and only its first call reaches the client, unless the connection
// has ended for good by then.
//
// Owned by the simulation; not thread-safe (one thread drives everything).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/xpc.h"

namespace sensor_helper {

namespace sim {

class MemoryConnection : public platform::Connection {
 public:
  // The peer satisfies exactly the requirement `satisfied` (an admitted
  // app), or none (empty).
  MemoryConnection(platform::ConnectionIdentity identity, std::string satisfied);

  platform::ConnectionIdentity identity() const override { return identity_; }
  void setCodeSigningRequirement(std::string requirement) override;
  void setExportedInterface(platform::Interface interface) override { interface_ = interface; }
  void setExportedObject(std::shared_ptr<sensor_helper::HelperXPCProtocol> object) override;
  void setInvalidationHandler(std::function<void()> handler) override;
  void setInterruptionHandler(std::function<void()> handler) override;
  void resume() override { resumed_ = true; }

  // What became of a request the peer sent.
  enum class Sent { delivered, refused, notDelivered };
  // Called at the first call of the request's reply callback, with whether
  // the reply reaches the peer (false once the connection has ended for good).
  using OnReply = std::function<void(std::optional<std::string> value, bool reached)>;
  // Sends a request.
  // A refused peer's request ends the connection (the invalidation handler runs).
  Sent fetchSnapshot(OnReply onReply);
  Sent uninstall(OnReply onReply);
  // The machinery's events; each runs its handler if one is set.
  void interrupt();
  void invalidate();

  bool resumed() const { return resumed_; }
  bool invalidated() const { return invalidated_; }
  // Reply callbacks called again after their first call (ignored).
  std::uint64_t repeatedReplies() const { return *repeated_; }

 private:
  template <typename Reply>
  Reply wrap(OnReply onReply);

  platform::ConnectionIdentity identity_;
  std::string satisfied_;
  std::optional<std::string> requirement_;
  platform::Interface interface_;
  std::shared_ptr<sensor_helper::HelperXPCProtocol> exported_;
  std::function<void()> invalidation_, interruption_;
  bool resumed_ = false;
  bool invalidated_ = false;
  // Shared with the reply callbacks, which may outlive the connection.
  std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
  std::shared_ptr<std::uint64_t> repeated_ = std::make_shared<std::uint64_t>(0);
};

class MemoryListener : public platform::Listener {
 public:
  void setDelegate(platform::ListenerDelegate* delegate) override { delegate_ = delegate; }
  void resume() override { taking_ = true; }
  void suspend() override { taking_ = false; }
  void finish(std::function<void()> done) override;

  // True while connections are taken (resumed and not finished).
  bool taking() const { return taking_ && !finished_; }
  // Takes a connection from the socket: offers it to the delegate. False when
  // none is taken now (it waits in the service's queue) or the delegate declined.
  bool take(MemoryConnection& connection);
  bool finished() const { return finished_; }

 private:
  platform::ListenerDelegate* delegate_ = nullptr;
  bool taking_ = false;
  bool finished_ = false;
  std::function<void()> done_;
};

class MemoryXPC : public platform::XPC {
 public:
  std::unique_ptr<platform::Listener> listener(std::string_view machServiceName) override;
  std::unique_ptr<platform::ClientConnection> connect(std::string_view) override { return nullptr; }
  bool waitUntil(const std::function<bool()>&, std::chrono::milliseconds) override { return false; }

  // The last listener made (owned by whoever asked for it); null before.
  MemoryListener* listener() const { return last_; }
  const std::string& serviceName() const { return serviceName_; }

 private:
  MemoryListener* last_ = nullptr;
  std::string serviceName_;
};

}  // namespace sim

}  // namespace sensor_helper
