#include "platform/linux/ipc/server_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <string_view>
#include <utility>

#include "platform/linux/codesign/peer_identity.h"

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace sensor_helper {

namespace host::ipc {

namespace {

std::atomic<platform::ConnectionIdentity> nextIdentity{1};

}  // namespace

std::optional<Requirement> ServerShared::requirement(const std::string& text) {
  std::lock_guard lock(requirementMutex_);
  if (parsedText_ != text) {
    parsed_ = Requirement::parse(text);
    parsedText_ = text;
  }
  return parsed_;
}

ServerConnection::ServerConnection(std::shared_ptr<ServerShared> shared,
                                   stream_protocol::socket socket)
    : Endpoint(shared->machinery.io, std::move(socket), shared->options.maxQueuedReplyBytes),
      shared_(std::move(shared)),
      identity_(nextIdentity++),
      firstRequestTimer_(strand_),
      frameTimer_(strand_) {}

void ServerConnection::resume() {
  asio::post(strand_, [self = shared()] {
    if (self->resumed_ || self->ended_) return;
    self->resumed_ = true;
    const Step step(*self);
    self->firstRequestTimer_.expires_after(self->shared_->options.firstRequestTimeout);
    self->firstRequestTimer_.async_wait(
        asio::bind_executor(self->strand_, [self](const asio::error_code& error) {
          if (error || self->firstFrameRead_) return;
          self->end();
        }));
    if (self->requirementText_) {
      self->requirement_ = self->shared_->requirement(*self->requirementText_);
      self->requirementFails_ = !self->requirement_;
      self->identifyConnector();
      if (self->ended_ || self->refused_) return;
    }
    self->startReading();
  });
}

// The process that connected is identified before anything of it is read:
// one that fails the requirement is refused at once. Its verdict then stands
// for its own requests while it runs the same executable (confirm()).
void ServerConnection::identifyConnector() {
  auto connector = connectingProcess();
  if (requirementFails_ || connector->pid <= 0 ||
      connector->uid != shared_->identification->user() || !connector->pidfd.valid()) {
    return refuse();
  }
  // Pinned by the kernel at connect, the connector needs no pidfd with its
  // bytes (senderOf()); any other process's bytes then carry none and admit
  // nothing.
  if (connectorKernelPinned_) {
    const int off = 0;
    kernelPidfdsOff_ =
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_PASSPIDFD, &off, sizeof off) == 0;
  }
  identify(connector, false);
}

void ServerConnection::finish() {
  asio::post(strand_, [self = shared()] {
    self->finishing_ = true;
    self->endIfFinished();
  });
}

std::shared_ptr<ServerConnection> ServerConnection::shared() {
  return std::static_pointer_cast<ServerConnection>(shared_from_this());
}

bool ServerConnection::wantsMore() const {
  return resumed_ && !finishing_ && inFlight_ < shared_->options.maxInFlight;
}

// The sender of this read: the same record as the last one when it has
// the same pid and user, so that a steady client costs no new record. The
// record may then stand for a process that ended and left its pid to
// another: the verdict (verdictFor) holds only while the recorded process
// runs, and a record of a process that ended admits nothing.
//
// Once a sender is pinned by the kernel's own pidfd, the connection asks
// for no more of them (they would cost a descriptor to close per message):
// the bytes of that same pid read later were written after the pinned ones
// (the socket keeps their order), so while the pinned process runs, which
// the verdict confirms, they are its own. Bytes of another process that
// come after that carry no pidfd of the kernel and cannot be pinned for
// sure (their writer may have ended and left its pid to another): that
// sender admits nothing.
SenderPtr ServerConnection::senderOf(Attached attached) {
  if (!attached.credentials) return connectingProcess();
  if (attached.credentials->pid <= 0) {
    return std::make_shared<Sender>();  // unidentifiable: admits nothing
  }
  const ucred& c = *attached.credentials;
  if (lastSender_ && lastSender_->pid == c.pid && lastSender_->uid == c.uid) {
    return lastSender_;
  }
  // The connector pinned by the kernel at connect: bytes of its pid are its
  // own while it runs, which every verdict for it confirms.
  if (connectorKernelPinned_ && connector_->pid == c.pid && connector_->uid == c.uid) {
    lastSender_ = connector_;
    return connector_;
  }
  auto sender = std::make_shared<Sender>();
  sender->pid = c.pid;
  sender->uid = c.uid;
  lastSender_ = sender;
  if (kernelPidfdsOff_) return sender;  // not pinned: admits nothing
  const bool kernelPinned = attached.pidfdSent && attached.pidfd.valid();
  sender->pidfd = senderPidfd(attached, c.pid);
  sender->procFolder = Descriptor(openProcFolder(c.pid, sender->pidfd.get()));
  if (kernelPinned) {
    const int off = 0;
    kernelPidfdsOff_ =
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_PASSPIDFD, &off, sizeof off) == 0;
  }
  return sender;
}

// Bytes queued before the connection was taken from a socket that did not
// ask for credentials (one inherited through socket activation) carry none:
// they are the connecting process's, as the kernel recorded it at connect.
SenderPtr ServerConnection::connectingProcess() {
  if (connector_) return connector_;
  auto sender = std::make_shared<Sender>();
  const int fd = socket_.native_handle();
  ucred credentials{};
  socklen_t size = sizeof credentials;
  int pidfd = -1;
  socklen_t pidfdSize = sizeof pidfd;
  if (shared_->options.kernelPidfds &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid > 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfdSize) == 0 && pidfd >= 0) {
    sender->pid = credentials.pid;
    sender->uid = credentials.uid;
    sender->pidfd = Descriptor(pidfd);
    connectorKernelPinned_ = true;
  } else if (auto peer = socketPeer(fd, shared_->options.kernelPidfds)) {
    sender->pid = peer->pid;
    sender->uid = peer->uid;
    sender->pidfd = Descriptor(peer->pidfd);
  }
  if (sender->pidfd.valid()) {
    sender->procFolder = Descriptor(openProcFolder(sender->pid, sender->pidfd.get()));
  }
  connector_ = sender;
  return connector_;
}

bool ServerConnection::took(const char* data, std::size_t size, Attached attached) {
  auto sender = senderOf(std::move(attached));
  if (!segments_.empty() && segments_.back().sender == sender) {
    segments_.back().size += size;
  } else {
    segments_.push_back({std::move(sender), size});
  }
  inbox_.append(data, size);
  return decodeFrames();
}

// Decodes the complete frames of the inbox while there is room in flight.
bool ServerConnection::decodeFrames() {
  std::size_t offset = 0;
  std::size_t segment = 0;  // the first segment with bytes not decoded yet
  while (inFlight_ < shared_->options.maxInFlight) {
    wire::Message message;
    std::size_t consumed = 0;
    const auto outcome = wire::decode(std::string_view(inbox_).substr(offset),
                                      wire::Direction::toHelper, &message, &consumed);
    if (outcome == wire::Decoded::needMore) break;
    if (outcome == wire::Decoded::malformed) return false;
    Pending pending{std::move(message), nullptr, false};
    for (std::size_t left = consumed; left > 0;) {
      Segment& from = segments_[segment];
      const std::size_t used = std::min(left, from.size);
      if (!pending.sender) {
        pending.sender = from.sender;
      } else if (pending.sender != from.sender) {
        pending.mixed = true;
      }
      from.size -= used;
      left -= used;
      if (from.size == 0) ++segment;
    }
    pending_.push_back(std::move(pending));
    ++inFlight_;
    if (!firstFrameRead_) {
      firstFrameRead_ = true;
      firstRequestTimer_.cancel();
    }
    offset += consumed;
  }
  segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(segment));
  inbox_.erase(0, offset);
  watchFrameTime();
  advance();
  return !ended_;
}

// A frame begun must complete in time; complete frames waiting for room in
// flight are not timed.
void ServerConnection::watchFrameTime() {
  const bool partial = !inbox_.empty() && inFlight_ < shared_->options.maxInFlight;
  if (!partial) {
    frameTimerArmed_ = false;
    frameTimer_.cancel();
    return;
  }
  if (frameTimerArmed_) return;
  frameTimerArmed_ = true;
  const auto generation = ++frameTimerGeneration_;
  frameTimer_.expires_after(shared_->options.frameTimeout);
  frameTimer_.async_wait(
      asio::bind_executor(strand_, [self = shared(), generation](const asio::error_code& error) {
        if (error || generation != self->frameTimerGeneration_ || !self->frameTimerArmed_) return;
        self->end();
      }));
}

// Delivers the pending requests in order, each once its senders are known
// to satisfy the requirement; identifies unknown senders off the strand.
void ServerConnection::advance() {
  while (!ended_ && !identifying_ && !pending_.empty()) {
    Pending& front = pending_.front();
    std::optional<bool> verdict = verdictFor(front);
    if (!verdict) return identify(front.sender, true);
    if (!*verdict) return refuse();
    Pending next = std::move(front);
    pending_.erase(pending_.begin());
    deliver(next.message);
  }
  endIfFinished();
}

// Known at once, or nothing when the sender must be identified first.
std::optional<bool> ServerConnection::verdictFor(const Pending& request) {
  // A frame whose bytes came from more than one process is not admitted.
  if (request.mixed || !request.sender) return false;
  const Sender& sender = *request.sender;
  if (sender.pid <= 0 || sender.uid != shared_->identification->user() || !sender.pidfd.valid()) {
    return false;
  }
  if (!requirementText_) return true;
  if (requirementFails_) return false;
  if (!verified_) return std::nullopt;
  return shared_->identification->confirm(*verified_, request.sender);
}

// Identifies `sender` for the front request (`forFront`) or as the
// connector: at once when no hashing is needed, else in its file's queue on
// the pool, while the connection waits.
void ServerConnection::identify(const SenderPtr& sender, bool forFront) {
  FileIdentity toHash;
  if (auto check = shared_->identification->identifyAtOnce(*sender, &toHash)) {
    return concluded(Verified{sender, std::move(*check), false}, forFront);
  }
  identifying_ = true;
  std::weak_ptr<ServerConnection> weak = shared();
  shared_->identification->identifyByHashing(
      sender, toHash,
      [weak] {
        auto self = weak.lock();
        return self && !self->gone_.load();
      },
      [weak, sender, forFront](IdentityCheck check) {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->strand_, [self, sender, forFront, check = std::move(check)]() mutable {
          const Step step(*self);
          self->identifying_ = false;
          if (self->ended_) return;
          self->concluded(Verified{sender, std::move(check), false}, forFront);
        });
      });
}

// A verdict: refused, or the front request (when it was for that one) is
// delivered and the others follow.
void ServerConnection::concluded(Verified verified, bool forFront) {
  verified.admitted = requirement_ && requirement_->isSatisfiedBy(verified.check.identity);
  const bool admitted = verified.admitted;
  const SenderPtr sender = verified.sender;
  verified_ = std::move(verified);
  if (!admitted) return refuse();
  // Decided for this request: a sender that still holds gets its verdict.
  if (forFront && !pending_.empty() && pending_.front().sender == sender) {
    Pending next = std::move(pending_.front());
    pending_.erase(pending_.begin());
    deliver(next.message);
  }
  advance();
}

// The sender of the front request fails: say so, deliver nothing more, end.
void ServerConnection::refuse() {
  if (refused_) return;
  refused_ = true;
  closeToElsewhere();
  pending_.clear();
  finishing_ = true;
  queue(wire::encode({wire::Type::notAdmitted, 0, std::nullopt}));
  exported_.reset();
}

void ServerConnection::deliver(const wire::Message& message) {
  if (!interface_.helperProtocol || !exported_) return end();
  if (!admitted_) {
    admitted_ = true;
    if (auto told = owner.lock()) told->admitted(identity_);
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<ServerConnection> weak = shared();
  const std::uint32_t id = message.id;
  auto replyWith = [weak, once, id](wire::Type type, std::optional<std::string> value) {
    if (once->exchange(true)) return;
    if (auto self = weak.lock()) self->reply(wire::encode({type, id, std::move(value)}));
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
}

// Given on the strand (an object that answers at once), the reply goes
// through the strand's outbox as any frame does; given elsewhere, it is
// written from there when nothing waits before it. Either way it is still
// in flight until written: a client that reads no replies holds at most the
// limit of them here, and is not read from.
void ServerConnection::reply(std::string frame) {
  if (strand_.running_in_this_thread()) return queue(std::move(frame));
  if (sendFromElsewhere(std::move(frame)) == Delivery::written) answeredElsewhere();
}

// Written at once off the strand: the request leaves flight here. The strand
// is told only when reading paused at the limit (it reads and decodes
// again) or the connection is finishing (it may end now); seen from both
// sides in that order (the count lowered before `finishing_` is read here,
// `finishing_` set before the count is read there), one of them ends it.
void ServerConnection::answeredElsewhere() {
  const std::size_t before = inFlight_.fetch_sub(1);
  const bool wasPaused = before >= shared_->options.maxInFlight;
  if (!wasPaused && !finishing_.load()) return;
  asio::post(strand_, [self = shared(), wasPaused] {
    const Step step(*self);
    if (self->ended_ || self->refused_) return;
    if (!self->inbox_.empty() && !self->decodeFrames()) return self->end();
    if (wasPaused) self->readMore();
    self->endIfFinished();
  });
}

void ServerConnection::wrote() {
  if (refused_ || inFlight_.load() == 0) return;
  // Reading went on (and waits for readiness) unless the limit paused it.
  const bool paused = !wantsMore();
  --inFlight_;
  if (!inbox_.empty() && !decodeFrames()) return end();
  if (paused) readMore();
}

// A finishing connection ends once nothing it read is unanswered and its
// replies are written.
void ServerConnection::endIfFinished() {
  if (ended_ || !finishing_) return;
  if (refused_ ? outboxEmpty() : (inFlight_ == 0 && outboxEmpty())) end();
}

// The client writes no more (a half-close): what it sent is answered, then
// the connection ends (endIfFinished()).
void ServerConnection::readEnded() {
  // A client that closed its end altogether (both directions shut: POLLHUP)
  // can take no reply: the connection ends now, and the work for it is
  // skipped.
  pollfd state{socket_.native_handle(), 0, 0};
  if (::poll(&state, 1, 0) == 1 && (state.revents & POLLHUP) != 0) return end();
  finishing_ = true;
  endIfFinished();
}

void ServerConnection::ended() {
  gone_ = true;
  firstRequestTimer_.cancel();
  frameTimer_.cancel();
  auto toTell = std::exchange(owner, {});
  pending_.clear();
  segments_.clear();
  lastSender_.reset();
  connector_.reset();
  verified_.reset();
  auto handler = std::move(invalidation_);
  interruption_ = nullptr;
  exported_.reset();
  if (handler) handler();
  if (auto told = toTell.lock()) told->ended(identity_);
}

}  // namespace host::ipc

}  // namespace sensor_helper
