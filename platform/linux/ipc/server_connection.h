// ServerConnection: the helper's end of one client connection. When resumed
// it identifies the process that connected and ends at once (after the "not
// admitted" frame) when that process fails the requirement; it then reads
// the client's requests, has each one's sender identified
// (sender_identification.h), delivers each admitted request to the exported
// object in order and writes the replies; a request whose sender fails gets
// the "not admitted" frame and the connection ends. One that has not sent a
// whole first request within the options' firstRequestTimeout of resume()
// ends. At the end of the client's writing (a half-close), it reads no more,
// answers what it read and then ends.
//
// Made by the listener (socket_listener.h), which keeps it until it ends and
// is told so, and of the delivery of its first request, as its
// ConnectionOwner. The platform::Connection calls may come from any thread
// before resume(); the rest runs on the connection's strand, but for a
// reply given on another thread (the exported object's queue): it is
// written from that thread at once when the outbox is empty and the socket
// takes it whole, and accounted for there (answeredElsewhere()); the strand
// hears of it only when it must act (reading paused at the limit of
// requests in flight, or the connection finishing).
#pragma once

#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/codesign/requirement.h"
#include "platform/linux/ipc/endpoint.h"
#include "platform/linux/ipc/machinery.h"
#include "platform/linux/ipc/sender_identification.h"
#include "platform/linux/ipc/socket_xpc.h"
#include "platform/linux/ipc/wire_format.h"
#include "platform/xpc.h"

namespace sensor_helper {

namespace host::ipc {

// What the server side of every connection of one listener shares.
struct ServerShared {
  ServerShared(Machinery& owner, const SocketXPCOptions& given)
      : machinery(owner),
        options(given),
        identification(std::make_shared<SenderIdentification>(owner.identification, given)) {}

  // `text` parsed; absent when it does not parse. The delegate gives every
  // connection the same text: it is parsed once, for the first connection,
  // and parsed again only when a connection is given another. Any thread.
  std::optional<Requirement> requirement(const std::string& text);

  Machinery& machinery;
  const SocketXPCOptions& options;
  std::shared_ptr<SenderIdentification> identification;

 private:
  std::mutex requirementMutex_;
  std::optional<std::string> parsedText_;  // guarded by requirementMutex_, as is parsed_
  std::optional<Requirement> parsed_;
};

// Told, on a connection's strand, when the first request of a connection it
// made is delivered and when the connection ends (once each, by identity).
// Held weakly: an owner that is gone is told nothing.
class ConnectionOwner {
 public:
  virtual void admitted(platform::ConnectionIdentity connection) = 0;
  virtual void ended(platform::ConnectionIdentity connection) = 0;

 protected:
  ~ConnectionOwner() = default;
};

class ServerConnection final : public Endpoint, public platform::Connection {
 public:
  ServerConnection(std::shared_ptr<ServerShared> shared, stream_protocol::socket socket);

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

  void resume() override;

  // The clean stop: read nothing more, answer what was read, then end.
  void finish();

  // Set by the listener before the delegate is asked; told on the strand.
  std::weak_ptr<ConnectionOwner> owner;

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

  std::shared_ptr<ServerConnection> shared();

  bool wantsMore() const override;
  SenderPtr senderOf(Attached attached);
  SenderPtr connectingProcess();
  bool took(const char* data, std::size_t size, Attached attached) override;
  void readEnded() override;
  bool decodeFrames();
  void watchFrameTime();
  void advance();
  std::optional<bool> verdictFor(const Pending& request);
  void identifyConnector();
  void identify(const SenderPtr& sender, bool forFront);
  void concluded(Verified verified, bool forFront);
  void refuse();
  void deliver(const wire::Message& message);
  // Any thread: the reply to a delivered request.
  void reply(std::string frame);
  // Off the strand: a reply was written at once; frees its place in flight.
  void answeredElsewhere();
  void wrote() override;
  void drained() override { endIfFinished(); }
  void endIfFinished();
  void ended() override;

  std::shared_ptr<ServerShared> shared_;
  const platform::ConnectionIdentity identity_;
  std::optional<std::string> requirementText_;
  std::optional<Requirement> requirement_;
  bool requirementFails_ = false;
  platform::Interface interface_;
  std::shared_ptr<sensor_helper::HelperXPCProtocol> exported_;
  std::function<void()> invalidation_;
  std::function<void()> interruption_;

  // What was read and not decoded yet, and who sent which part of it, in
  // order; the requests decoded and not delivered yet, in order (at most
  // the limit in flight). Vectors: a connection that has sent nothing
  // holds no memory for them.
  std::string inbox_;
  std::vector<Segment> segments_;
  std::vector<Pending> pending_;
  // Decoded and not yet answered: raised on the strand, lowered there or by
  // the thread that wrote a reply at once.
  std::atomic<std::size_t> inFlight_{0};
  SenderPtr lastSender_;
  bool kernelPidfdsOff_ = false;  // the kernel's pidfds were asked for and turned off
  SenderPtr connector_;
  bool connectorKernelPinned_ = false;  // connector_ pinned by SO_PEERPIDFD
  std::optional<Verified> verified_;
  bool resumed_ = false;
  bool identifying_ = false;
  bool refused_ = false;
  std::atomic<bool> finishing_{false};  // read by the thread that writes a reply
  bool admitted_ = false;               // a request was delivered
  bool firstFrameRead_ = false;         // a whole request was read
  std::atomic<bool> gone_{false};       // ended: for the identification pool
  asio::steady_timer firstRequestTimer_;
  asio::steady_timer frameTimer_;
  bool frameTimerArmed_ = false;
  std::uint64_t frameTimerGeneration_ = 0;
};

}  // namespace host::ipc

}  // namespace sensor_helper
