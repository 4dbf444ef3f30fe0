// HelperLink: sensorctl's one connection to the helper, reused while it
// lasts, and made again when it has ended. Owns the client IPC machinery and
// the connection; used by the one thread that runs the command (the
// machinery's own threads only deliver replies and endings to it). An
// Answer's absent value is the helper's nil reply.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "client/exit_status.h"
#include "platform/process.h"
#include "platform/xpc.h"

namespace sensor_helper {

namespace sensorctl {

constexpr auto kReplyTimeout = std::chrono::seconds(10);

struct Answer {
  Status status = kOK;
  std::optional<std::string> value;
};

class HelperLink {
 public:
  HelperLink() : xpc_(platform::makeClientXPC()) {}
  ~HelperLink() { close(); }

  // One request on the current connection, or on a new one when there is
  // none or it has ended: the reply, or why there is none. The request is
  // tried once more on a new connection when the first try may have met a
  // helper that was going away: a connection that served earlier requests
  // and has ended unnoticed since (the helper went away between refreshes),
  // or one closed without a reply (it may have been waiting to be taken by a
  // helper that ended, and was closed with it).
  template <typename Send>
  Answer request(Send send) {
    const bool reused = connection_ && !*ended_;
    Answer answer = requestOnce(send);
    if ((reused && answer.status != kOK && answer.status != kTimedOut && answer.status != kBusy) ||
        answer.status == kClosed) {
      answer = requestOnce(send);
    }
    return answer;
  }

 private:
  // The request's deadline counts from before the connect, which is bounded
  // by the same time: a helper that takes no connection, or never answers,
  // is reported within kReplyTimeout.
  template <typename Send>
  Answer requestOnce(Send& send) {
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    if (!connection_ || *ended_) connect();
    auto ended = ended_;
    bool replied = false;
    Answer answer;
    send(*connection_, [&replied, &answer](std::optional<std::string> value) {
      answer.value = std::move(value);
      replied = true;
    });
    using Ending = platform::ClientConnection::Ending;
    // Ended already when the connect found no helper, a busy one or an
    // impostor: that is known before any wait.
    const auto over = [&] { return replied || *ended || connection_->ending() != Ending::none; };
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!xpc_->waitUntil(over, std::max(left, std::chrono::milliseconds::zero()))) {
      answer.status = kTimedOut;
      close();  // a later reply to this request must not be taken for another's
    } else if (!replied) {
      const Ending ending = connection_->ending();
      answer.status = ending == Ending::notRunning    ? kNotRunning
                      : ending == Ending::busy        ? kBusy
                      : ending == Ending::malformed   ? kUndecodable
                      : ending == Ending::notAdmitted ? kRefused
                      : ending == Ending::impostor    ? kImpostor
                                                      : kClosed;
      close();
    }
    return answer;
  }

  void connect();
  void close();

  std::unique_ptr<platform::XPC> xpc_;
  std::unique_ptr<platform::ClientConnection> connection_;
  std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
};

}  // namespace sensorctl

}  // namespace sensor_helper
