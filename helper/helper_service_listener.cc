// HelperService in listener mode: admission of connections, their bookkeeping
// on the main queue, the idle exit 30 seconds after the last one left, and the
// clean stop.
#include "contract/helper_constants.h"
#include "helper/helper_service.h"

namespace sensor_helper {

namespace {

// What one connection exports: the service's requests, tied to the
// connection's life, so that snapshot work queued for a connection that has
// ended is skipped. Owned by the connection; any thread.
class ConnectionRequests final : public sensor_helper::HelperXPCProtocol {
 public:
  ConnectionRequests(std::shared_ptr<HelperService> service,
                     std::shared_ptr<const std::atomic<bool>> live)
      : service_(std::move(service)), live_(std::move(live)) {}

  void fetchSnapshot(SnapshotReply reply) override {
    service_->fetchSnapshotWhile(live_, std::move(reply));
  }
  void uninstall(UninstallReply reply) override { service_->uninstall(std::move(reply)); }

 private:
  std::shared_ptr<HelperService> service_;
  std::shared_ptr<const std::atomic<bool>> live_;
};

}  // namespace

std::unique_ptr<platform::Listener> HelperService::startListener(platform::XPC& xpc) {
  auto listener = xpc.listener(sensor_helper::HelperConstants::machServiceName);
  listener_ = listener.get();
  listener->setDelegate(this);
  listener->resume();
  // The first idle check: arms the exit unless a client was counted first.
  platform_.dispatch.mainQueue().async(
      [self = shared_from_this()] { self->scheduleIdleExitIfNeeded(); });
  return listener;
}

// Asked by the machinery the moment it takes the connection from the socket:
// counted here, at once, so that an idle exit that has not yet happened sees it.
bool HelperService::shouldAcceptNewConnection(platform::Listener& /*listener*/,
                                              platform::Connection& connection) {
  ++openConnections_;
  auto live = std::make_shared<std::atomic<bool>>(true);
  connection.setCodeSigningRequirement(sensor_helper::HelperConstants::appRequirement());
  connection.setExportedInterface(platform::Interface::withHelperProtocol());
  connection.setExportedObject(std::make_shared<ConnectionRequests>(shared_from_this(), live));
  const platform::ConnectionIdentity identity = connection.identity();
  // The handlers' context: a weak reference to the service, the identity and
  // the connection's liveness (false once it has ended for good).
  const std::weak_ptr<HelperService> weak = weak_from_this();
  connection.setInvalidationHandler([weak, identity, live] {
    live->store(false);
    if (auto service = weak.lock()) service->connectionClosed(identity);
  });
  // An interruption ends the connection's counting only: the connection may
  // still carry requests, and each of them is answered.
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
    self->connections_.insert(identity);
    if (self->idleExit_) self->idleExit_->cancel();
    self->idleExit_ = nullptr;
  });
}

void HelperService::connectionClosed(platform::ConnectionIdentity identity) {
  platform_.dispatch.mainQueue().async([self = shared_from_this(), identity] {
    // Both handlers may report one end: it is uncounted once.
    if (self->connections_.erase(identity) > 0) --self->openConnections_;
    self->scheduleIdleExitIfNeeded();
  });
}

void HelperService::scheduleIdleExitIfNeeded() {
  if (!connections_.empty() || idleExit_) return;
  auto exit = platform_.exit;
  const std::weak_ptr<HelperService> weak = weak_from_this();
  idleExit_ = std::make_shared<platform::WorkItem>([weak, exit] {
    if (auto service = weak.lock()) return service->idleExitNow();
    exit(0);
  });
  platform_.dispatch.mainQueue().asyncAfter(kIdleExitDelay, idleExit_);
}

// On the main queue, when the idle delay has passed: no connection may be
// taken from here on; one taken before is counted, and then the helper stays
// (its opening block is on the way and will cancel this exit's successor).
void HelperService::idleExitNow() {
  idleExit_ = nullptr;
  if (listener_) listener_->suspend();
  if (openConnections_.load() > 0) {
    if (listener_) listener_->resume();
    return;
  }
  platform_.exit(0);
}

void HelperService::stop() {
  if (idleExit_) idleExit_->cancel();
  auto exit = platform_.exit;
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto finished = [exit, once] {
    if (!once->exchange(true)) exit(0);
  };
  platform_.dispatch.mainQueue().asyncAfter(kStopDeadline, finished);
  if (listener_) {
    listener_->finish(finished);
  } else {
    finished();
  }
}

}  // namespace sensor_helper
