#include "platform/linux/ipc/socket_xpc.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/linux/ipc/machinery.h"
#include "platform/linux/ipc/owned_socket_file.h"
#include "platform/linux/ipc/service_socket.h"
#include "platform/linux/ipc/socket_client.h"
#include "platform/linux/ipc/socket_listener.h"

namespace sensor_helper {

namespace host {

namespace {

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
    return ipc::makeSocketListener(machinery(), fd, options_);
  }

  std::unique_ptr<platform::ClientConnection> connect(std::string_view machServiceName) override {
    return ipc::makeSocketClient(machinery().io, std::string(machServiceName), options_);
  }

  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto& io = machinery().io;
    while (!done()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        if (options_.threads > 0) return false;
        // What is there already when the time is up (a reply that came while
        // the process was stopped or starved) still counts.
        io.restart();
        io.poll();
        return done();
      }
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
  ipc::Machinery& machinery() {
    std::call_once(
        started_, [this] { machinery_.emplace(options_.threads, options_.identificationThreads); });
    return *machinery_;
  }

  SocketXPCOptions options_;
  std::once_flag started_;
  std::optional<ipc::Machinery> machinery_;
};

}  // namespace

std::unique_ptr<platform::XPC> makeSocketXPC(SocketXPCOptions options) {
  return std::make_unique<SocketXPC>(std::move(options));
}

}  // namespace host

}  // namespace sensor_helper
