// The IPC machinery the helper and its clients rely on, in our own types: a
// listener on a named per-user service, connections that admit a peer only
// when it satisfies a code-signing requirement, and the client side.
//
// Guarantees (the helper relies on exactly these):
// - the listener offers every new connection to its delegate once, on a
//   thread of the machinery, when it takes the connection from the socket
//   (before anything of the peer is known); answering true keeps it;
// - nothing is delivered on a connection, handler calls included, before
//   resume(); the requirement decides every request, for the process that
//   sent it: a request whose sender fails it is not delivered, nor is any
//   later one, and the connection ends in invalidation;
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

namespace sensor_helper {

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
  virtual void setExportedObject(std::shared_ptr<sensor_helper::HelperXPCProtocol> object) = 0;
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
  // Takes connections (again).
  virtual void resume() = 0;
  // Stops taking connections. Once it returns, no delegate call is under way
  // and none follows until resume(); connections not taken stay in the
  // service's queue. Any thread.
  virtual void suspend() = 0;
  // The clean stop: suspends, reads nothing more from any connection, and
  // calls `done` once, on a thread of the machinery, when every request
  // already read has been answered and its reply written (or its connection
  // has ended). Any thread.
  virtual void finish(std::function<void()> done) = 0;
};

// The app's end: the two requests go to the helper; replies come back on a
// thread of the machinery. A connection that ends takes its unanswered
// requests with it: their replies are never called.
class ClientConnection : public sensor_helper::HelperXPCProtocol {
 public:
  // Why the connection ended:
  // - notRunning: the service could not be reached;
  // - busy: the service's queue of connections stayed full until the
  //   connect's deadline (the helper takes no more connections for now);
  // - closed: the helper closed it without a reply and without saying why;
  // - malformed: it sent something unreadable;
  // - notAdmitted: the helper refused us: it sent the explicit "not admitted"
  //   message before closing;
  // - impostor: the process serving the service is not of our user id, or its
  //   code does not satisfy the requirement set here; nothing it sent is
  //   delivered.
  enum class Ending { none, notRunning, busy, closed, malformed, notAdmitted, impostor };

  // Before resume(): the code of the process serving the service must satisfy
  // this requirement; checked before any reply is delivered. Unset: only the
  // user id is checked.
  virtual void setCodeSigningRequirement(std::string requirement) = 0;
  virtual void setInvalidationHandler(std::function<void()> handler) = 0;
  virtual void resume() = 0;
  virtual void invalidate() = 0;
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

}  // namespace sensor_helper
