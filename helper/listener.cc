// Listener mode: admission of connections, their bookkeeping on the main
// queue, and the idle exit 30 seconds after the last one left.
#include "contract/helper_constants.h"
#include "helper/helper_service.h"

std::unique_ptr<platform::Listener> HelperService::startListener(platform::XPC& xpc) {
  auto listener = xpc.listener(HelperConstants::machServiceName);
  listener->setDelegate(this);
  listener->resume();
  // The first idle check: arms the exit unless a client was counted first.
  platform_.dispatch.mainQueue().async(
      [self = shared_from_this()] { self->scheduleIdleExitIfNeeded(); });
  return listener;
}

bool HelperService::shouldAcceptNewConnection(platform::Listener& /*listener*/,
                                              platform::Connection& connection) {
  connection.setCodeSigningRequirement(HelperConstants::appRequirement());
  connection.setExportedInterface(platform::Interface::withHelperProtocol());
  connection.setExportedObject(shared_from_this());
  const platform::ConnectionIdentity identity = connection.identity();
  // The handlers' context: a weak reference to the service and the identity.
  const std::weak_ptr<HelperService> weak = weak_from_this();
  connection.setInvalidationHandler([weak, identity] {
    if (auto service = weak.lock()) service->connectionClosed(identity);
  });
  connection.setInterruptionHandler([weak, identity] {
    if (auto service = weak.lock()) service->connectionClosed(identity);
  });
  // Counted before resuming, so the opening block is queued before anything
  // the connection's handlers post.
  connectionOpened(identity);
  connection.resume();
  return true;
}

void HelperService::connectionOpened(platform::ConnectionIdentity identity) {
  platform_.dispatch.mainQueue().async([self = shared_from_this(), identity] {
    self->connections.insert(identity);
    if (self->idleExit) self->idleExit->cancel();
    self->idleExit = nullptr;
  });
}

void HelperService::connectionClosed(platform::ConnectionIdentity identity) {
  platform_.dispatch.mainQueue().async([self = shared_from_this(), identity] {
    self->connections.erase(identity);
    self->scheduleIdleExitIfNeeded();
  });
}

void HelperService::scheduleIdleExitIfNeeded() {
  if (!connections.empty() || idleExit) return;
  auto exit = platform_.exit;
  idleExit = std::make_shared<platform::WorkItem>([exit] { exit(0); });
  platform_.dispatch.mainQueue().asyncAfter(kIdleExitDelay, idleExit);
}
