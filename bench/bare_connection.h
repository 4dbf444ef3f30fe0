// BareConnection: the server end of one connection of the bare servers the
// request-path timings compare the helper with (bare_server.cc, ipc_bench.cc):
// the helper's thread model with none of its checks or work.
//
// Its I/O thread (the socket's io_context) reads with recvmsg and the
// kernel's credentials (SO_PASSCRED) until a read does not fill the buffer,
// then waits for readiness; checks the sender's user; hands each request to
// the worker (an io_context served by a thread of its own, as the helper's
// sensors queue is), which encodes the reply: `document` in a snapshot reply
// frame with the request's id. Replies go back to the I/O thread, which
// writes them (`direct` false), or are written by the worker itself when
// nothing waits before them, under the connection's lock, and handed back
// only when the socket is full (`direct` true). Owned by shared pointers:
// the operations in flight keep it alive; `document` and the worker must
// outlive it.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/ipc/service_socket.h"
#include "platform/linux/ipc/wire_format.h"

namespace sensor_helper {

namespace bench {

class BareConnection : public std::enable_shared_from_this<BareConnection> {
 public:
  BareConnection(asio::local::stream_protocol::socket socket, asio::io_context& worker,
                 const std::string& document, bool direct)
      : socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        worker_(worker),
        document_(document),
        direct_(direct) {
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  // On the I/O thread: starts reading (and is called again for more).
  void readMore() {
    for (;;) {
      iovec vector{chunk_.data(), chunk_.size()};
      alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))>
          control{};
      msghdr message{};
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return end();
      // The sender's user, as the helper checks it for every read.
      const cmsghdr* c = CMSG_FIRSTHDR(&message);
      ucred credentials{};
      if (c == nullptr || c->cmsg_type != SCM_CREDENTIALS) return end();
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      if (credentials.uid != ::geteuid()) return end();
      inbox_.append(chunk_.data(), static_cast<std::size_t>(n));
      std::size_t offset = 0;
      for (;;) {
        host::wire::Message request;
        std::size_t consumed = 0;
        const auto outcome =
            host::wire::decode(std::string_view(inbox_).substr(offset),
                               host::wire::Direction::toHelper, &request, &consumed);
        if (outcome == host::wire::Decoded::needMore) break;
        if (outcome == host::wire::Decoded::malformed) return end();
        handOver(request.id);
        offset += consumed;
      }
      inbox_.erase(0, offset);
      if (static_cast<std::size_t>(n) < chunk_.size()) break;
    }
    socket_.async_wait(asio::local::stream_protocol::socket::wait_read,
                       [self = shared_from_this()](const asio::error_code& error) {
                         if (!error) self->readMore();
                       });
  }

 private:
  // The request goes to the worker; the reply comes back or is written there.
  void handOver(std::uint32_t id) {
    asio::post(worker_, [self = shared_from_this(), id] {
      auto frame = host::wire::encode({host::wire::Type::snapshotReply, id, self->document_});
      if (self->direct_) return self->send(std::move(frame), false);
      asio::post(self->socket_.get_executor(), [self, frame = std::move(frame)]() mutable {
        self->send(std::move(frame), true);
      });
    });
  }

  // Written at once when nothing waits before it; the rest by the I/O thread.
  void send(std::string frame, bool onIOThread) {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    std::size_t sent = 0;
    if (!writing_) {
      sent = host::sendWithoutWaiting(fd_, frame).value_or(0);
      if (sent == frame.size()) return;
    }
    frame.erase(0, sent);
    outbox_.push_back(std::move(frame));
    if (writing_) return;
    writing_ = true;
    lock.unlock();
    if (onIOThread) return writeNext();
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
  }

  // On the I/O thread, with writing_ set.
  void writeNext() {
    const std::string* front = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || outbox_.empty()) return;
      front = &outbox_.front();
    }
    asio::async_write(socket_, asio::buffer(*front),
                      [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                        if (error) return self->end();
                        bool more = false;
                        {
                          std::lock_guard lock(self->mutex_);
                          self->outbox_.pop_front();
                          more = !self->outbox_.empty();
                          self->writing_ = more;
                        }
                        if (more) self->writeNext();
                      });
  }

  // On the I/O thread.
  void end() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    socket_.close(ignored);
    outbox_.clear();
  }

  asio::local::stream_protocol::socket socket_;
  const int fd_;
  asio::io_context& worker_;
  const std::string& document_;
  const bool direct_;
  std::array<char, 4096> chunk_{};
  std::string inbox_;
  std::mutex mutex_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace bench

}  // namespace sensor_helper
