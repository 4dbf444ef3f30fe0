/*
 * Moves frames over one Unix stream socket: reads carry the sender's credentials, writes go
 * through an outbox. Incoming bytes pass from readMore() through readOnce() to took(), and a wait
 * is armed once the socket is drained. Outgoing frames try the socket directly while nothing is
 * ahead of them; what is left is queued, and writeNext() sends it frame by frame. The virtual
 * calls may end the connection, so ended_ is checked again after them.
 */
#include "platform/linux/ipc/endpoint.h"

#include <unistd.h>

#include <array>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "platform/linux/codesign/peer_identity.h"
#include "platform/linux/ipc/service_socket.h"

#ifndef SCM_PIDFD
// For headers without the constant. If the kernel attaches no such message, pidfdSent stays false
// and senderPidfd() opens the pid instead.
#define SCM_PIDFD 0x04
#endif

namespace sensor_helper {

namespace host::ipc {

Descriptor senderPidfd(Attached& attached, pid_t pid) {
  // Ownership passes to the caller, so take the pidfd once per Attached.
  if (attached.pidfd.valid()) return std::move(attached.pidfd);
  if (attached.pidfdSent) return Descriptor();
  return Descriptor(openPidfd(pid));
}

ssize_t receiveWithCredentials(int fd, char* data, std::size_t size, Attached* attached) {
  iovec vector{data, size};
  // Room for the credentials, one pidfd and 16 passed descriptors. The alignment matters because
  // the CMSG macros read cmsghdr structures in place.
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
    // MSG_CMSG_CLOEXEC keeps descriptors that arrive here from leaking into a program started by
    // another thread before they are closed.
    n = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    // cmsg_len includes the header, so it is taken off. Three passed descriptors leave a payload
    // of 12 bytes, and the loop below reads them at offsets 0, 4 and 8.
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

Endpoint::Endpoint(asio::io_context& io, stream_protocol::socket socket, std::size_t maxQueued)
    : strand_(asio::make_strand(io)), socket_(std::move(socket)), maxQueued_(maxQueued) {}

void Endpoint::send(std::string frame) {
  asio::dispatch(strand_, [self = shared_from_this(), frame = std::move(frame)]() mutable {
    self->queue(std::move(frame));
  });
}

void Endpoint::close() {
  // Posted even when called on the strand, so ended() never runs inside the caller.
  asio::post(strand_, [self = shared_from_this()] { self->end(); });
}

void Endpoint::startReading() {
  asio::post(strand_, [self = shared_from_this()] { self->readMore(); });
}

void Endpoint::readMore() {
  // A nested call from took() returns here; the outer loop asks wantsMore() again and carries on.
  if (ended_ || reading_) return;
  {
    // The step closes before the wait is armed: wrote() and drained() then run first, and may end
    // the connection, change wantsMore() or arm the wait themselves. Hence the second check after
    // this block.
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

void Endpoint::queue(std::string frame) {
  if (ended_) return;
  std::unique_lock lock(outboxMutex_);
  std::size_t sent = 0;
  if (!writing_ && outbox_.empty()) {
    const auto n = sendWithoutWaiting(socket_.native_handle(), frame);
    if (!n) {
      // sendFailed() may call end(), which locks the same non-recursive mutex, so it is released
      // first.
      lock.unlock();
      return sendFailed();
    }
    sent = *n;
    if (sent == frame.size()) {
      lock.unlock();
      // Counted rather than reported directly: inside a step, reportWrites() returns and the
      // outermost step reports it later.
      ++unreportedWrites_;
      return reportWrites();
    }
  }
  if (sent > 0) frame.erase(0, sent);
  // Only the unsent rest counts. A 100-byte frame of which the socket took 60 adds 40, and the
  // same 40 come off when its write completes.
  queuedBytes_ += frame.size();
  outbox_.push_back(std::move(frame));
  // The limit itself is allowed: with maxQueued_ at 1000 and 900 bytes waiting, a rest of 100 is
  // kept and one of 101 ends the connection.
  if (queuedBytes_ > maxQueued_) {
    lock.unlock();
    return end();
  }
  if (writing_) return;
  writing_ = true;
  lock.unlock();
  writeNext();
}

Endpoint::Delivery Endpoint::sendFromElsewhere(std::string frame) {
  std::unique_lock lock(outboxMutex_);
  if (closedToElsewhere_) return Delivery::dropped;
  std::size_t sent = 0;
  if (!writing_ && outbox_.empty()) {
    const auto n = sendWithoutWaiting(socket_.native_handle(), frame);
    if (!n) {
      // Set under the mutex, before the strand gets to end(), so that other threads' frames are
      // dropped in the meantime.
      closedToElsewhere_ = true;
      lock.unlock();
      close();
      return Delivery::dropped;
    }
    sent = *n;
    if (sent == frame.size()) return Delivery::written;
  }
  // The socket is full (or a write is on the way): the rest, in order, by
  // the strand.
  if (sent > 0) frame.erase(0, sent);
  queuedBytes_ += frame.size();
  outbox_.push_back(std::move(frame));
  if (queuedBytes_ > maxQueued_) {
    closedToElsewhere_ = true;
    lock.unlock();
    close();
    return Delivery::queued;
  }
  if (writing_) return Delivery::queued;
  // Claims the write before the strand runs: until then queue() only appends, so no later frame
  // overtakes this one and no second write starts.
  writing_ = true;
  lock.unlock();
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->ended_) self->writeNext();
  });
  return Delivery::queued;
}

bool Endpoint::idle() {
  std::lock_guard lock(outboxMutex_);
  return !writing_ && outbox_.empty();
}

bool Endpoint::outboxEmpty() {
  std::lock_guard lock(outboxMutex_);
  return outbox_.empty();
}

void Endpoint::closeToElsewhere() {
  std::lock_guard lock(outboxMutex_);
  closedToElsewhere_ = true;
}

void Endpoint::end() {
  if (ended_) return;
  ended_ = true;
  {
    std::lock_guard lock(outboxMutex_);
    closedToElsewhere_ = true;
    asio::error_code ignored;
    socket_.shutdown(stream_protocol::socket::shutdown_both, ignored);
    // Closed before the outbox is cleared, because a write in flight still refers to the front
    // frame.
    socket_.close(ignored);
    outbox_.clear();
    queuedBytes_ = 0;
  }
  // Called without the mutex, so an override may use idle-state queries such as outboxEmpty(),
  // which lock it.
  ended();
}

bool Endpoint::readWhatIsThere() {
  // Unlike readMore(), this does not ask wantsMore().
  while (!ended_ && readOnce()) {
  }
  return !ended_;
}

bool Endpoint::readOnce() {
  // On the stack: what a read takes goes to took() at once, so that a
  // connection holds no buffer of its own between reads.
  std::array<char, 4096> chunk;
  Attached attached;
  const ssize_t n =
      receiveWithCredentials(socket_.native_handle(), chunk.data(), chunk.size(), &attached);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n == 0) {
    readEnded();
    return false;
  }
  if (n < 0) {
    end();
    return false;
  }
  if (!took(chunk.data(), static_cast<std::size_t>(n), std::move(attached))) {
    end();
    return false;
  }
  return static_cast<std::size_t>(n) == chunk.size();
}

void Endpoint::reportWrites() {
  if (depth_ > 0 || unreportedWrites_ == 0) return;
  // A raised depth turns recursion into a loop: if wrote() sends another frame that goes out at
  // once, the nested reportWrites() returns and this loop picks up the new count.
  ++depth_;
  while (unreportedWrites_ > 0 && !ended_) {
    --unreportedWrites_;
    wrote();
    if (!ended_ && idle()) drained();
  }
  unreportedWrites_ = 0;
  --depth_;
}

void Endpoint::writeNext() {
  const std::string* front = nullptr;
  {
    std::lock_guard lock(outboxMutex_);
    if (outbox_.empty()) {
      writing_ = false;
      return;
    }
    front = &outbox_.front();
  }
  // The front frame stays where it is until this write completes: others
  // only add frames behind it, and the outbox is cleared on the strand.
  asio::async_write(socket_, asio::buffer(*front),
                    asio::bind_executor(strand_, [self = shared_from_this()](
                                                     const asio::error_code& error, std::size_t) {
                      const Step step(*self);
                      if (self->ended_) return;
                      if (error) return self->sendFailed();
                      {
                        std::lock_guard lock(self->outboxMutex_);
                        self->queuedBytes_ -= self->outbox_.front().size();
                        self->outbox_.pop_front();
                      }
                      // writing_ is still set here, so a frame sent from wrote() joins the outbox
                      // behind those already waiting.
                      self->wrote();
                      if (self->ended_) return;
                      bool empty = false;
                      {
                        // Looking at the outbox and clearing writing_ share one lock. A frame from
                        // elsewhere is either seen here or finds writing_ false and starts its own
                        // write; none is left stranded.
                        std::lock_guard lock(self->outboxMutex_);
                        empty = self->outbox_.empty();
                        if (empty) self->writing_ = false;
                      }
                      if (empty) {
                        self->drained();
                      } else {
                        self->writeNext();
                      }
                    }));
}

}  // namespace host::ipc

}  // namespace sensor_helper
