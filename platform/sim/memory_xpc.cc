/*
 * Carries a simulated peer's requests to the exported object by direct function calls. A request
 * must first find the connection ready, then the peer's one satisfied requirement must equal the
 * one set; its reply callback goes out wrapped. The wrappers share state with the connection by
 * pointer, so a late reply still learns that the connection has ended.
 */
#include "platform/sim/memory_xpc.h"

namespace sensor_helper {

namespace sim {

MemoryConnection::MemoryConnection(platform::ConnectionIdentity identity, std::string satisfied)
    : identity_(identity), satisfied_(std::move(satisfied)) {}

void MemoryConnection::setCodeSigningRequirement(std::string requirement) {
  requirement_ = std::move(requirement);
}

void MemoryConnection::setExportedObject(std::shared_ptr<sensor_helper::HelperXPCProtocol> object) {
  exported_ = std::move(object);
}

void MemoryConnection::setInvalidationHandler(std::function<void()> handler) {
  invalidation_ = std::move(handler);
}

void MemoryConnection::setInterruptionHandler(std::function<void()> handler) {
  interruption_ = std::move(handler);
}

template <typename Reply>
Reply MemoryConnection::wrap(OnReply onReply) {
  // One flag per request, held by pointer so that copies of the returned callback share it: a call
  // through a second copy still counts as a repeat.
  auto called = std::make_shared<bool>(false);
  return [called, ended = ended_, repeated = repeated_,
          onReply = std::move(onReply)](std::optional<std::string> value) {
    if (*called) {
      ++*repeated;
      return;
    }
    *called = true;
    // Read when the reply comes, not when the request was sent, so an invalidation in between
    // yields false.
    onReply(std::move(value), !*ended);
  };
}

MemoryConnection::Sent MemoryConnection::fetchSnapshot(OnReply onReply) {
  if (!resumed_ || invalidated_ || !exported_ || !interface_.helperProtocol) {
    return Sent::notDelivered;
  }
  // A requirement never set compares unequal to any string, so it refuses every peer.
  if (satisfied_.empty() || requirement_ != satisfied_) {
    invalidate();
    return Sent::refused;
  }
  exported_->fetchSnapshot(
      wrap<sensor_helper::HelperXPCProtocol::SnapshotReply>(std::move(onReply)));
  return Sent::delivered;
}

MemoryConnection::Sent MemoryConnection::uninstall(OnReply onReply) {
  if (!resumed_ || invalidated_ || !exported_ || !interface_.helperProtocol) {
    return Sent::notDelivered;
  }
  if (satisfied_.empty() || requirement_ != satisfied_) {
    invalidate();
    return Sent::refused;
  }
  exported_->uninstall(wrap<sensor_helper::HelperXPCProtocol::UninstallReply>(std::move(onReply)));
  return Sent::delivered;
}

void MemoryConnection::interrupt() {
  if (resumed_ && interruption_) interruption_();
}

void MemoryConnection::invalidate() {
  const bool first = !invalidated_;
  invalidated_ = true;
  *ended_ = true;
  // Once, when the connection ends for good; a connection never resumed
  // reports nothing.
  if (first && resumed_ && invalidation_) invalidation_();
  if (first) exported_.reset();
}

void MemoryListener::finish(std::function<void()> done) {
  // Set before the callback runs, so taking() is already false inside it; a later resume() does
  // not undo this.
  finished_ = true;
  done_ = std::move(done);
  if (done_) done_();
}

bool MemoryListener::take(MemoryConnection& connection) {
  if (!taking() || delegate_ == nullptr) return false;
  return delegate_->shouldAcceptNewConnection(*this, connection);
}

std::unique_ptr<platform::Listener> MemoryXPC::listener(std::string_view machServiceName) {
  serviceName_ = machServiceName;
  auto made = std::make_unique<MemoryListener>();
  // Not owning: valid only while the caller keeps the returned listener.
  last_ = made.get();
  return made;
}

}  // namespace sim

}  // namespace sensor_helper
