#include "platform/linux/ipc/socket_xpc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/linux/codesign/requirement.h"
#include "platform/linux/codesign/signing_registry.h"
#include "platform/linux/descriptor.h"
#include "platform/linux/ipc/owned_socket_file.h"
#include "platform/linux/ipc/service_socket.h"
#include "platform/linux/ipc/wire_format.h"

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace host {

namespace {

using asio::local::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;

std::atomic<platform::ConnectionIdentity> nextIdentity{1};

// The process that sent some bytes, as the kernel told it with them.
struct Sender {
  pid_t pid = 0;
  uid_t uid = 0;
  Descriptor pidfd;  // pins the process; invalid when it could not be pinned
  // Its /proc folder (openProcFolder()): invalid when it had ended already.
  Descriptor procFolder;
};
using SenderPtr = std::shared_ptr<const Sender>;

// What the kernel attached to one read. `pidfdSent` with an invalid `pidfd`:
// the kernel could not make the sender's pidfd (it had been reaped), so the
// sender must not be pinned by its pid, which may be someone else's by now.
struct Attached {
  std::optional<ucred> credentials;
  Descriptor pidfd;
  bool pidfdSent = false;
};

// A pidfd for the sender of a read: the kernel's, else (without the kernel's
// pidfds) one opened from the pid now; invalid when the kernel's failed.
Descriptor senderPidfd(Attached& attached, pid_t pid) {
  if (attached.pidfd.valid()) return std::move(attached.pidfd);
  if (attached.pidfdSent) return Descriptor();
  return Descriptor(openPidfd(pid));
}

// Reads once from a non-blocking socket with the kernel's ancillary data: the
// sender's credentials and pidfd; descriptors a peer tries to pass are closed.
// Returns the byte count, 0 at the end, -1 with errno set.
ssize_t receiveWithCredentials(int fd, char* data, std::size_t size, Attached* attached) {
  iovec vector{data, size};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) +
                                        CMSG_SPACE(sizeof(int) * 16)>
      control{};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t n;
  do {
    n = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    const std::size_t payload = c->cmsg_len - CMSG_LEN(0);
    const unsigned char* bytes = CMSG_DATA(c);
    if (c->cmsg_type == SCM_CREDENTIALS && payload >= sizeof(ucred)) {
      ucred credentials{};
      std::memcpy(&credentials, bytes, sizeof credentials);
      attached->credentials = credentials;
    } else if (c->cmsg_type == SCM_PIDFD && payload >= sizeof(int)) {
      int pidfd = -1;
      std::memcpy(&pidfd, bytes, sizeof pidfd);
      attached->pidfd = Descriptor(pidfd);
      attached->pidfdSent = true;
    } else if (c->cmsg_type == SCM_RIGHTS) {
      for (std::size_t at = 0; at + sizeof(int) <= payload; at += sizeof(int)) {
        int passed = -1;
        std::memcpy(&passed, bytes + at, sizeof passed);
        Descriptor closed(passed);
      }
    }
  }
  return n;
}

// Reads frames from a socket and writes frames to it, on its own strand.
// Subclasses say what the bytes mean and when to stop reading.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(asio::io_context& io, stream_protocol::socket socket, std::size_t maxQueued)
      : strand_(asio::make_strand(io)), socket_(std::move(socket)), maxQueued_(maxQueued) {}
  virtual ~Endpoint() = default;

  // Inline when called on the connection's strand (a reply given at once),
  // posted to it otherwise.
  void send(std::string frame) {
    asio::dispatch(strand_, [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->queue(std::move(frame));
    });
  }

  // Ends the connection from any thread.
  void close() {
    asio::post(strand_, [self = shared_from_this()] { self->end(); });
  }

 protected:
  // On the strand: takes what one read brought. Returns false to end the
  // connection.
  virtual bool took(const char* data, std::size_t size, Attached attached) = 0;
  // On the strand: whether to read more now.
  virtual bool wantsMore() const { return true; }
  // On the strand, when one frame of the outbox has been written.
  virtual void wrote() {}
  // On the strand, when the outbox has been written out.
  virtual void drained() {}
  // On the strand, once.
  virtual void ended() = 0;

  void startReading() {
    asio::post(strand_, [self = shared_from_this()] { self->readMore(); });
  }

  // On the strand: reads what the socket holds, then waits for more. A read
  // that does not fill the buffer found the socket drained (or stopped where
  // the sender changes); rather than read again to hear that it would block,
  // the wait is armed: Asio asks the kernel again for the socket's readiness
  // when a wait is armed (its reactor re-registers the descriptor), so bytes
  // or an end that are already there complete it at once, and any that come
  // later do too. A wait is armed only while reading goes on, never twice.
  void readMore() {
    if (ended_ || reading_) return;
    {
      const Step step(*this);
      reading_ = true;
      while (!ended_ && wantsMore() && readOnce()) {
      }
      reading_ = false;
    }
    if (ended_ || waiting_ || !wantsMore()) return;
    waiting_ = true;
    socket_.async_wait(
        stream_protocol::socket::wait_read,
        asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& error) {
          self->waiting_ = false;
          if (self->ended_ || error == asio::error::operation_aborted) return;
          if (error) return self->end();
          self->readMore();
        }));
  }

  // A frame goes out at once when nothing is waiting before it and the socket
  // takes it whole (the common case: no reactor round, no completion to
  // schedule); what it does not take is written by Asio when the socket is
  // ready again.
  void queue(std::string frame) {
    if (ended_) return;
    std::size_t sent = 0;
    if (!writing_ && outbox_.empty()) {
      const auto n = sendWithoutWaiting(socket_.native_handle(), frame);
      if (!n) return end();
      sent = *n;
      if (sent == frame.size()) {
        ++unreportedWrites_;
        return reportWrites();
      }
    }
    if (sent > 0) frame.erase(0, sent);
    queuedBytes_ += frame.size();
    outbox_.push_back(std::move(frame));
    if (queuedBytes_ > maxQueued_) return end();
    if (!writing_) writeNext();
  }

  // One step of work on the strand (a read, a verdict, a written frame):
  // frames written at once during it are reported (wrote(), drained()) after
  // it, so that those never run inside the decoding that produced the reply,
  // and a client's pipelined requests are answered in a loop, not by
  // recursion.
  class Step {
   public:
    explicit Step(Endpoint& endpoint) : endpoint_(endpoint) { ++endpoint_.depth_; }
    ~Step() {
      --endpoint_.depth_;
      endpoint_.reportWrites();
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    Endpoint& endpoint_;
  };

  bool outboxEmpty() const { return outbox_.empty(); }

  void end() {
    if (ended_) return;
    ended_ = true;
    asio::error_code ignored;
    socket_.shutdown(stream_protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
    outbox_.clear();
    ended();
  }

  // The state both ends of a connection share, named as private members are:
  // only the two connection classes in this file derive from this one.
  Strand strand_;                   // NOLINT(readability-identifier-naming)
  stream_protocol::socket socket_;  // NOLINT(readability-identifier-naming)
  bool ended_ = false;              // NOLINT(readability-identifier-naming)

 private:
  // Reads once; false when the socket would block, the read did not fill the
  // buffer, or the connection ended.
  // Bytes that come while reading pauses stay in the socket.
  bool readOnce() {
    Attached attached;
    const ssize_t n =
        receiveWithCredentials(socket_.native_handle(), chunk_.data(), chunk_.size(), &attached);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {
      end();
      return false;
    }
    if (!took(chunk_.data(), static_cast<std::size_t>(n), std::move(attached))) {
      end();
      return false;
    }
    return static_cast<std::size_t>(n) == chunk_.size();
  }

  // Outside every step: reports the frames written at once, in order.
  void reportWrites() {
    if (depth_ > 0 || unreportedWrites_ == 0) return;
    ++depth_;
    while (unreportedWrites_ > 0 && !ended_) {
      --unreportedWrites_;
      wrote();
      if (!ended_ && !writing_ && outbox_.empty()) drained();
    }
    unreportedWrites_ = 0;
    --depth_;
  }

  void writeNext() {
    writing_ = true;
    asio::async_write(socket_, asio::buffer(outbox_.front()),
                      asio::bind_executor(strand_, [self = shared_from_this()](
                                                       const asio::error_code& error, std::size_t) {
                        const Step step(*self);
                        if (error || self->ended_) return self->end();
                        self->queuedBytes_ -= self->outbox_.front().size();
                        self->outbox_.pop_front();
                        self->wrote();
                        if (self->ended_) return;
                        if (self->outbox_.empty()) {
                          self->writing_ = false;
                          self->drained();
                        } else {
                          self->writeNext();
                        }
                      }));
  }

  std::size_t maxQueued_;
  std::array<char, 4096> chunk_{};
  std::deque<std::string> outbox_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool waiting_ = false;
  bool reading_ = false;              // readMore() is on the stack: it goes on reading
  int depth_ = 0;                     // steps on the stack
  std::size_t unreportedWrites_ = 0;  // frames written at once, not yet reported
};

// The io_context that carries every connection's I/O and the threads that
// serve it (with none, the owner serves it in waitUntil()), and the pool that
// identifies new code, so that hashing an executable never holds up another
// connection's traffic.
struct Machinery {
  Machinery(int threads, int identificationThreads)
      : io(threads <= 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT),
        identification(static_cast<std::size_t>(std::max(1, identificationThreads))) {
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
  }
  ~Machinery() {
    work.reset();
    io.stop();
    identification.stop();
    for (auto& t : pool) t.join();
    identification.join();
  }
  asio::io_context io;
  asio::thread_pool identification;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
};

// What the server side of every connection shares.
struct ServerShared {
  ServerShared(Machinery& owner, const SocketXPCOptions& given)
      : machinery(owner),
        options(given),
        identifier(given.registryPath.empty() ? SigningRegistry::defaultPath() : given.registryPath,
                   given.hooks) {}
  Machinery& machinery;
  const SocketXPCOptions& options;
  CodeIdentifier identifier;
  const uid_t user = ::geteuid();
};

// The helper's end of one client connection.
class ServerConnection final : public Endpoint, public platform::Connection {
 public:
  ServerConnection(std::shared_ptr<ServerShared> shared, stream_protocol::socket socket)
      : Endpoint(shared->machinery.io, std::move(socket), shared->options.maxQueuedReplyBytes),
        shared_(std::move(shared)),
        frameTimer_(strand_) {}

  platform::ConnectionIdentity identity() const override { return identity_; }
  void setCodeSigningRequirement(std::string requirement) override {
    requirementText_ = std::move(requirement);
  }
  void setExportedInterface(platform::Interface interface) override { interface_ = interface; }
  void setExportedObject(std::shared_ptr<sensor_helper::HelperXPCProtocol> object) override {
    exported_ = std::move(object);
  }
  void setInvalidationHandler(std::function<void()> handler) override {
    invalidation_ = std::move(handler);
  }
  void setInterruptionHandler(std::function<void()> handler) override {
    interruption_ = std::move(handler);
  }

  void resume() override {
    asio::post(strand_, [self = shared()] {
      if (self->resumed_ || self->ended_) return;
      self->resumed_ = true;
      if (self->requirementText_) {
        self->requirement_ = Requirement::parse(*self->requirementText_);
        self->requirementFails_ = !self->requirement_;
      }
      self->startReading();
    });
  }

  // The clean stop: read nothing more, answer what was read, then end.
  void finish() {
    asio::post(strand_, [self = shared()] {
      self->finishing_ = true;
      self->endIfFinished();
    });
  }

  std::function<void()> onEnd;  // set by the listener before the delegate is asked

 private:
  // A decoded request and the process whose bytes made it up; `mixed` when
  // they came from more than one process.
  struct Pending {
    wire::Message message;
    SenderPtr sender;
    bool mixed = false;
  };
  // The bytes of the inbox that one sender sent.
  struct Segment {
    SenderPtr sender;
    std::size_t size;
  };
  // The last sender that was identified, and the verdict.
  struct Verified {
    SenderPtr sender;
    IdentityCheck check;
    bool admitted = false;
  };

  std::shared_ptr<ServerConnection> shared() {
    return std::static_pointer_cast<ServerConnection>(shared_from_this());
  }

  bool wantsMore() const override {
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
  SenderPtr senderOf(Attached attached) {
    if (!attached.credentials) return connectingProcess();
    if (attached.credentials->pid <= 0) {
      return std::make_shared<Sender>();  // unidentifiable: admits nothing
    }
    const ucred& c = *attached.credentials;
    if (lastSender_ && lastSender_->pid == c.pid && lastSender_->uid == c.uid) {
      return lastSender_;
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
  SenderPtr connectingProcess() {
    if (!connector_) {
      auto sender = std::make_shared<Sender>();
      if (auto peer = socketPeer(socket_.native_handle(), shared_->options.kernelPidfds)) {
        sender->pid = peer->pid;
        sender->uid = peer->uid;
        sender->pidfd = Descriptor(peer->pidfd);
        sender->procFolder = Descriptor(openProcFolder(sender->pid, sender->pidfd.get()));
      }
      connector_ = sender;
    }
    return connector_;
  }

  bool took(const char* data, std::size_t size, Attached attached) override {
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
  bool decodeFrames() {
    std::size_t offset = 0;
    while (inFlight_ < shared_->options.maxInFlight) {
      wire::Message message;
      std::size_t consumed = 0;
      const auto outcome = wire::decode(std::string_view(inbox_).substr(offset),
                                        wire::Direction::toHelper, &message, &consumed);
      if (outcome == wire::Decoded::needMore) break;
      if (outcome == wire::Decoded::malformed) return false;
      Pending pending{std::move(message), nullptr, false};
      for (std::size_t left = consumed; left > 0;) {
        Segment& segment = segments_.front();
        const std::size_t used = std::min(left, segment.size);
        if (!pending.sender) {
          pending.sender = segment.sender;
        } else if (pending.sender != segment.sender) {
          pending.mixed = true;
        }
        segment.size -= used;
        left -= used;
        if (segment.size == 0) segments_.pop_front();
      }
      pending_.push_back(std::move(pending));
      ++inFlight_;
      offset += consumed;
    }
    inbox_.erase(0, offset);
    watchFrameTime();
    advance();
    return !ended_;
  }

  // A frame begun must complete in time; complete frames waiting for room in
  // flight are not timed.
  void watchFrameTime() {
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
  void advance() {
    while (!ended_ && !identifying_ && !pending_.empty()) {
      Pending& front = pending_.front();
      std::optional<bool> verdict = verdictFor(front);
      if (!verdict) return identify(front.sender);
      if (!*verdict) return refuse();
      Pending next = std::move(front);
      pending_.pop_front();
      deliver(next.message);
    }
    endIfFinished();
  }

  // Known at once, or nothing when the sender must be identified first.
  std::optional<bool> verdictFor(const Pending& request) {
    // A frame whose bytes came from more than one process is not admitted.
    if (request.mixed || !request.sender) return false;
    const Sender& sender = *request.sender;
    if (sender.pid <= 0 || sender.uid != shared_->user || !sender.pidfd.valid()) return false;
    if (!requirementText_) return true;
    if (requirementFails_) return false;
    if (!verified_ || verified_->sender->pid != sender.pid) return std::nullopt;
    if (shared_->options.identitySource) {
      if (verified_->sender != request.sender) return std::nullopt;
      return verified_->admitted;
    }
    // The verified process still runs (so no other process can have had its
    // pid since it was verified: these bytes are its own), the same
    // executable file, with the same registry.
    if (!shared_->identifier.stillHolds(verified_->sender->procFolder.get(), verified_->check)) {
      return std::nullopt;
    }
    return verified_->admitted;
  }

  void identify(const SenderPtr& sender) {
    identifying_ = true;
    asio::post(shared_->machinery.identification, [self = shared(), sender] {
      Verified verified{sender, {}, false};
      const auto& source = self->shared_->options.identitySource;
      if (source) {
        verified.check.identity = source(sender->pid, sender->uid);
      } else {
        verified.check =
            self->shared_->identifier.identify(sender->pid, sender->uid, sender->pidfd.get());
      }
      asio::post(self->strand_, [self, verified = std::move(verified)]() mutable {
        const Step step(*self);
        self->identifying_ = false;
        if (self->ended_ || self->pending_.empty()) return;
        verified.admitted =
            self->requirement_ && self->requirement_->isSatisfiedBy(verified.check.identity);
        // Decided for this request: a sender that still holds gets its verdict.
        const bool admitted = verified.admitted;
        self->verified_ = std::move(verified);
        if (!admitted) return self->refuse();
        Pending next = std::move(self->pending_.front());
        self->pending_.pop_front();
        self->deliver(next.message);
        self->advance();
      });
    });
  }

  // The sender of the front request fails: say so, deliver nothing more, end.
  void refuse() {
    if (refused_) return;
    refused_ = true;
    pending_.clear();
    finishing_ = true;
    queue(wire::encode({wire::Type::notAdmitted, 0, std::nullopt}));
    exported_.reset();
  }

  void deliver(const wire::Message& message) {
    if (!interface_.helperProtocol || !exported_) return end();
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<ServerConnection> weak = shared();
    const std::uint32_t id = message.id;
    auto replyWith = [weak, once, id](wire::Type type, std::optional<std::string> value) {
      if (once->exchange(true)) return;
      auto self = weak.lock();
      if (!self) return;
      auto frame = wire::encode({type, id, std::move(value)});
      // Still in flight until written: a client that reads no replies
      // holds at most the limit of them here, and is not read from.
      asio::dispatch(self->strand_,
                     [self, frame = std::move(frame)]() mutable { self->queue(std::move(frame)); });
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

  void wrote() override {
    if (refused_ || inFlight_ == 0) return;
    // Reading went on (and waits for readiness) unless the limit paused it.
    const bool paused = !wantsMore();
    --inFlight_;
    if (!inbox_.empty() && !decodeFrames()) return end();
    if (paused) readMore();
  }

  void drained() override { endIfFinished(); }

  // A finishing connection ends once nothing it read is unanswered and its
  // replies are written.
  void endIfFinished() {
    if (ended_ || !finishing_) return;
    if (refused_ ? outboxEmpty() : (inFlight_ == 0 && outboxEmpty())) end();
  }

  void ended() override {
    frameTimer_.cancel();
    pending_.clear();
    segments_.clear();
    lastSender_.reset();
    connector_.reset();
    verified_.reset();
    auto handler = std::move(invalidation_);
    interruption_ = nullptr;
    exported_.reset();
    if (handler) handler();
    if (onEnd) std::exchange(onEnd, nullptr)();
  }

  std::shared_ptr<ServerShared> shared_;
  const platform::ConnectionIdentity identity_ = nextIdentity++;
  std::optional<std::string> requirementText_;
  std::optional<Requirement> requirement_;
  bool requirementFails_ = false;
  platform::Interface interface_;
  std::shared_ptr<sensor_helper::HelperXPCProtocol> exported_;
  std::function<void()> invalidation_;
  std::function<void()> interruption_;

  std::string inbox_;
  std::deque<Segment> segments_;
  std::deque<Pending> pending_;
  std::size_t inFlight_ = 0;  // decoded and not yet answered
  SenderPtr lastSender_;
  bool kernelPidfdsOff_ = false;  // the kernel's pidfds were asked for and turned off
  SenderPtr connector_;
  std::optional<Verified> verified_;
  bool resumed_ = false;
  bool identifying_ = false;
  bool refused_ = false;
  bool finishing_ = false;
  asio::steady_timer frameTimer_;
  bool frameTimerArmed_ = false;
  std::uint64_t frameTimerGeneration_ = 0;
};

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
      }
      for (auto& c : connections) c->close();
    });
  }

 private:
  // Under the mutex: waits for the next connection unless waiting already,
  // suspended, closed, or at the cap.
  void armLocked() {
    if (waiting_ || suspended_ || closed_ || !acceptor_.is_open() ||
        connections_.size() >= options_.maxConnections) {
      return;
    }
    waiting_ = true;
    acceptor_.async_wait(
        stream_protocol::acceptor::wait_read,
        [self = shared_from_this()](const asio::error_code& error) { self->readable(error); });
  }

  void readable(const asio::error_code& error) {
    std::lock_guard lock(mutex_);
    waiting_ = false;
    if (error == asio::error::operation_aborted || closed_) return;
    if (!error && !suspended_ && connections_.size() < options_.maxConnections) takeLocked();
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
    connections_.insert(connection);
    if (!delegate_ || !delegate_->shouldAcceptNewConnection(*this, *connection)) {
      connection->close();
    }
  }

  void forget(const std::shared_ptr<ServerConnection>& connection) {
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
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

// The app's end of a connection.
class ClientState final : public Endpoint {
 public:
  using Ending = platform::ClientConnection::Ending;

  ClientState(asio::io_context& io, std::string serviceName, const SocketXPCOptions& options)
      : Endpoint(io, stream_protocol::socket(io), options.maxQueuedReplyBytes),
        serviceName_(std::move(serviceName)),
        options_(options) {}

  void setCodeSigningRequirement(std::string requirement) { requirement_ = std::move(requirement); }

  // Connects on the calling thread; a service that cannot be reached ends the
  // connection as "not running". The server's bytes carry the credentials of
  // the process that wrote them (which, with socket activation, is not the
  // socket's creator): one that is not who it must be ends the connection as
  // an impostor before anything it sent is delivered.
  void resume() {
    auto path = servicePath(serviceName_, nullptr);
    asio::error_code error;
    if (path) {
      socket_.open(stream_protocol(), error);
      const int on = 1;
      if (!error) {
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        if (options_.kernelPidfds && requirement_) {
          ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on);
        }
        socket_.connect(stream_protocol::endpoint(*path), error);
      }
    }
    if (!path || error) {
      ending_ = Ending::notRunning;
      return close();
    }
    if (!serverIsOurs()) {
      ending_ = Ending::impostor;
      return close();
    }
    socket_.non_blocking(true, error);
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
      self->queue(wire::encode({type, id, std::nullopt}));
    });
  }

  void setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    invalidation_ = std::move(handler);
  }

  Ending ending() const { return ending_.load(); }

 private:
  // At connect: the socket's owner must be of our user id.
  bool serverIsOurs() {
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    return ::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) ==
               0 &&
           credentials.uid == ::geteuid();
  }

  // The process that wrote these bytes must be of our user id and, with a
  // requirement, satisfy it. Checked for every read; a process already found
  // good costs a few system calls.
  bool senderIsGenuine(Attached attached) {
    if (!attached.credentials || attached.credentials->pid <= 0) return false;
    const ucred& c = *attached.credentials;
    if (c.uid != user_) return false;
    if (!requirement_) return true;
    if (identifier_ && verifiedPid_ == c.pid &&
        identifier_->stillHolds(verifiedProcFolder_.get(), verifiedCheck_)) {
      return verifiedAdmitted_;
    }
    if (!identifier_) {
      identifier_.emplace(
          options_.registryPath.empty() ? SigningRegistry::defaultPath() : options_.registryPath,
          options_.hooks);
    }
    verifiedPid_ = c.pid;
    verifiedPidfd_ = senderPidfd(attached, c.pid);
    verifiedCheck_ = identifier_->identify(c.pid, c.uid, verifiedPidfd_.get());
    verifiedProcFolder_ = Descriptor(openProcFolder(c.pid, verifiedPidfd_.get()));
    verifiedAdmitted_ = Requirement::admits(*requirement_, verifiedCheck_.identity);
    return verifiedAdmitted_;
  }

  bool took(const char* data, std::size_t size, Attached attached) override {
    if (!senderIsGenuine(std::move(attached))) {
      setEnding(Ending::impostor);
      return false;
    }
    inbox_.append(data, size);
    std::size_t offset = 0;
    bool ok = true;
    for (;;) {
      wire::Message message;
      std::size_t consumed = 0;
      const auto outcome = wire::decode(std::string_view(inbox_).substr(offset),
                                        wire::Direction::toClient, &message, &consumed);
      if (outcome == wire::Decoded::needMore) break;
      if (outcome == wire::Decoded::malformed) {
        setEnding(Ending::malformed);
        ok = false;
        break;
      }
      offset += consumed;
      if (message.type == wire::Type::notAdmitted) {
        setEnding(Ending::notAdmitted);
        ok = false;
        break;
      }
      auto it = pending_.find(message.id);
      if (it == pending_.end() || it->second.first != message.type) {
        setEnding(Ending::malformed);
        ok = false;
        break;
      }
      auto reply = std::move(it->second.second);
      pending_.erase(it);
      reply(std::move(message.value));
      if (ended_) return false;
    }
    inbox_.erase(0, offset);
    return ok;
  }

  void setEnding(Ending ending) {
    Ending expected = Ending::none;
    ending_.compare_exchange_strong(expected, ending);
  }

  void ended() override {
    setEnding(Ending::closed);
    pending_.clear();
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      handler = std::move(invalidation_);
    }
    if (handler) handler();
  }

  std::string serviceName_;
  const SocketXPCOptions& options_;
  std::optional<std::string> requirement_;
  const uid_t user_ = ::geteuid();
  std::optional<CodeIdentifier> identifier_;
  pid_t verifiedPid_ = 0;
  Descriptor verifiedPidfd_;
  Descriptor verifiedProcFolder_;  // invalid: confirms nothing
  IdentityCheck verifiedCheck_;
  bool verifiedAdmitted_ = false;
  std::string inbox_;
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
  void setCodeSigningRequirement(std::string requirement) override {
    state_->setCodeSigningRequirement(std::move(requirement));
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
      std::string error;
      auto path = servicePath(machServiceName, &error);
      if (path) fd = listenOn(*path, &error);
      if (fd < 0 && options_.cannotListen) options_.cannotListen(error);
      // The file this process made goes when it ends (an inherited socket's
      // file is the service manager's).
      if (auto made = fd >= 0 ? OwnedSocketFile::at(*path) : std::nullopt) {
        removeAtExit(std::move(*made));
      }
    }
    return std::make_unique<ListenerHandle>(
        std::make_shared<ListenerState>(machinery(), fd, options_));
  }

  std::unique_ptr<platform::ClientConnection> connect(std::string_view machServiceName) override {
    return std::make_unique<ClientHandle>(
        std::make_shared<ClientState>(machinery().io, std::string(machServiceName), options_));
  }

  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto& io = machinery().io;
    while (!done()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      if (options_.threads > 0) {
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(1)));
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
    std::call_once(
        started_, [this] { machinery_.emplace(options_.threads, options_.identificationThreads); });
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
