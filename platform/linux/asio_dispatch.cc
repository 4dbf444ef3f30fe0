#include "platform/linux/asio_dispatch.h"

#include <cstdlib>
#include <memory>

#include "platform/linux/thread_queue.h"

namespace sensor_helper {

namespace host {

namespace {

class AsioDispatch : public platform::Dispatch {
 public:
  platform::Queue& mainQueue() override { return main_; }

  std::unique_ptr<platform::Queue> makeSerialQueue(std::string label) override {
    return std::make_unique<ThreadQueue>(std::move(label));
  }

  [[noreturn]] void main() override {
    main_.serveHere();  // returns only if the queue is destroyed, which nothing does
    std::abort();
  }

 private:
  ThreadQueue main_{"main", ThreadQueue::Server::kCaller};
};

}  // namespace

std::unique_ptr<platform::Dispatch> makeAsioDispatch() { return std::make_unique<AsioDispatch>(); }

}  // namespace host

}  // namespace sensor_helper
