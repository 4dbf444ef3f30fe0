// Endpoint: one connected Unix stream socket read and written as frames, on
// a strand of its own. Both ends of a connection derive from it: the
// helper's (server_connection.h) and the app's (socket_client.h); they say
// what the bytes mean and when to stop reading.
//
// Every read takes the kernel's ancillary data with it (Attached): the
// sender's credentials and pidfd; descriptors a peer tries to pass are
// closed on receipt.
//
// Threads: send(), close() and sendFromElsewhere() from any thread;
// everything else, the virtual calls included, on the strand. The outbox is
// shared with the threads that write replies at once (sendFromElsewhere()):
// a mutex of the endpoint guards it, and the socket is closed under it, so
// that no write from elsewhere ever reaches a descriptor the connection no
// longer owns. Owned by shared pointers: the operations in flight keep it
// alive.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/strand.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/descriptor.h"

namespace sensor_helper {

namespace host::ipc {

using asio::local::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;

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
Descriptor senderPidfd(Attached& attached, pid_t pid);

// Reads once from a non-blocking socket with the kernel's ancillary data: the
// sender's credentials and pidfd; descriptors a peer tries to pass are closed.
// Returns the byte count, 0 at the end, -1 with errno set.
ssize_t receiveWithCredentials(int fd, char* data, std::size_t size, Attached* attached);

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(asio::io_context& io, stream_protocol::socket socket, std::size_t maxQueued);
  virtual ~Endpoint() = default;

  // Inline when called on the connection's strand (a reply given at once),
  // posted to it otherwise.
  void send(std::string frame);

  // Ends the connection from any thread.
  void close();

  // What became of a frame given to sendFromElsewhere().
  enum class Delivery {
    written,  // the socket took it whole, at once
    queued,   // it waits in the outbox; the strand writes it (and reports wrote())
    dropped,  // the connection has ended or takes no more frames from elsewhere
  };

  // From a thread other than the strand's: the frame is written at once when
  // nothing waits before it in the outbox and the socket takes it whole (no
  // hop to the I/O thread); else it joins the outbox and the strand writes
  // it when the socket is ready. A frame written at once is not reported to
  // wrote() or drained(): the caller accounts for it.
  Delivery sendFromElsewhere(std::string frame);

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
  // On the strand, at the end of the peer's writing; by default the
  // connection ends.
  virtual void readEnded() { end(); }
  // On the strand, when the peer takes no more bytes (a write failed); by
  // default the connection ends at once.
  virtual void sendFailed() { end(); }

  void startReading();

  // On the strand: reads what the socket holds, then waits for more. A read
  // that does not fill the buffer found the socket drained (or stopped where
  // the sender changes); rather than read again to hear that it would block,
  // the wait is armed: Asio asks the kernel again for the socket's readiness
  // when a wait is armed (its reactor re-registers the descriptor), so bytes
  // or an end that are already there complete it at once, and any that come
  // later do too. A wait is armed only while reading goes on, never twice.
  void readMore();

  // A frame goes out at once when nothing is waiting before it and the socket
  // takes it whole (the common case: no reactor round, no completion to
  // schedule); what it does not take is written by Asio when the socket is
  // ready again.
  void queue(std::string frame);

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

  bool outboxEmpty();

  // On the strand: frames from elsewhere are dropped from now on (those
  // queued already are still written).
  void closeToElsewhere();

  void end();

  // On the strand: takes whatever the socket already holds, without waiting
  // for more; false once the connection has ended.
  bool readWhatIsThere();

  // The state both ends of a connection share, named as private members are:
  // only the two connection classes derive from this one.
  Strand strand_;                   // NOLINT(readability-identifier-naming)
  stream_protocol::socket socket_;  // NOLINT(readability-identifier-naming)
  bool ended_ = false;              // NOLINT(readability-identifier-naming)

 private:
  // Reads once; false when the socket would block, the read did not fill the
  // buffer, or the connection ended.
  // Bytes that come while reading pauses stay in the socket.
  bool readOnce();

  // Nothing waits in the outbox and no write is on the way.
  bool idle();

  // Outside every step: reports the frames written at once, in order.
  void reportWrites();

  // On the strand, with writing_ set: writes the outbox's front frame.
  void writeNext();

  std::size_t maxQueued_;
  // Guards the four below, and the socket's descriptor against its closing:
  // writes from elsewhere use it under this mutex.
  std::mutex outboxMutex_;
  // A list: the frame being written stays where it is while frames are
  // added behind it (a short frame's bytes live inside its string), and an
  // outbox that never waited holds no memory.
  std::list<std::string> outbox_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;            // an asynchronous write is on the way (or about to be)
  bool closedToElsewhere_ = false;  // sendFromElsewhere() drops its frames
  bool waiting_ = false;
  bool reading_ = false;              // readMore() is on the stack: it goes on reading
  int depth_ = 0;                     // steps on the stack
  std::size_t unreportedWrites_ = 0;  // frames written at once, not yet reported
};

}  // namespace host::ipc

}  // namespace sensor_helper
