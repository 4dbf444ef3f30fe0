// The IPC machinery the helper and its clients rely on, in our own types: a
// listener on a named per-user service, connections that admit a peer only
// when it satisfies a code-signing requirement, and the client side.
//
// Guarantees (the helper relies on exactly these):
// - the listener offers every new connection to its delegate once, on a
//   thread of the machinery; answering true keeps the connection;
// - nothing is delivered on a connection, handler calls included, before
//   resume(); a peer that fails the requirement gets none of its requests
//   delivered, and its connection ends in invalidation;
// - requests are delivered to the exported object on the machinery's threads,
//   those of several connections possibly at the same time;
// - a reply callback may be called once, from any thread; later calls are
//   ignored; its value reaches the client as the request's reply;
// - the invalidation handler runs once when the connection has ended for
//   good; the interruption handler when it is interrupted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "contract/helper_xpc_protocol.h"

namespace platform {

// Equal only for the same connection object; keeps nothing alive.
using ConnectionIdentity = std::uint64_t;

// The requests a connection accepts: made from HelperXPCProtocol.
struct Interface {
  static Interface withHelperProtocol() { return Interface{true}; }
  bool helperProtocol = false;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual ConnectionIdentity identity() const = 0;
  virtual void setCodeSigningRequirement(std::string requirement) = 0;
  virtual void setExportedInterface(Interface interface) = 0;
  virtual void setExportedObject(std::shared_ptr<HelperXPCProtocol> object) = 0;
  virtual void setInvalidationHandler(std::function<void()> handler) = 0;
  virtual void setInterruptionHandler(std::function<void()> handler) = 0;
  virtual void resume() = 0;
};

class Listener;

class ListenerDelegate {
 public:
  virtual ~ListenerDelegate() = default;
  virtual bool shouldAcceptNewConnection(Listener& listener, Connection& connection) = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The delegate must outlive the listener.
  virtual void setDelegate(ListenerDelegate* delegate) = 0;
  virtual void resume() = 0;
};

// The app's end: the two requests go to the helper; replies come back on a
// thread of the machinery. A connection that ends takes its unanswered
// requests with it: their replies are never called.
class ClientConnection : public HelperXPCProtocol {
 public:
  enum class Ending { none, notRunning, closed, malformed };

  virtual void setInvalidationHandler(std::function<void()> handler) = 0;
  virtual void resume() = 0;
  virtual void invalidate() = 0;
  // Why the connection ended: the service could not be reached, the helper
  // closed it (refused, or gone), or it sent something unreadable.
  virtual Ending ending() const = 0;
};

class XPC {
 public:
  virtual ~XPC() = default;
  virtual std::unique_ptr<Listener> listener(std::string_view machServiceName) = 0;
  virtual std::unique_ptr<ClientConnection> connect(std::string_view machServiceName) = 0;

  // For clients: waits until done() is true or the time is up (false). A
  // machinery made to be served by its owner runs replies and handlers on the
  // calling thread here, and done() is checked on that thread between them.
  virtual bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) = 0;
};

}  // namespace platform
