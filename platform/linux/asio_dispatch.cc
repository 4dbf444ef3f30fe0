#include "platform/linux/asio_dispatch.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstdlib>
#include <memory>

#include "platform/linux/thread_queue.h"

namespace sensor_helper {

namespace host {

namespace {

// An io_context with the work guard that keeps it serving while idle, shared
// with the timers made on it.
struct Loop {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
};

class AsioQueue : public platform::Queue {
 public:
  explicit AsioQueue(std::string label) : label_(std::move(label)) {}

  std::string_view label() const override { return label_; }

  void async(platform::Block block) override { asio::post(loop_->context, std::move(block)); }

  void asyncAfter(platform::Duration delay, platform::Block block) override {
    // The timer is made on the queue's own thread, so that the io_context is
    // only touched there and by post().
    asio::post(loop_->context, [loop = loop_, delay, block = std::move(block)]() mutable {
      auto timer = std::make_shared<asio::steady_timer>(loop->context, delay);
      timer->async_wait([timer, block = std::move(block)](const asio::error_code& error) {
        if (!error) block();
      });
    });
  }

  // Serves the queue on the calling thread.
  void serve() { loop_->context.run(); }

 private:
  std::shared_ptr<Loop> loop_ = std::make_shared<Loop>();
  std::string label_;
};

class AsioDispatch : public platform::Dispatch {
 public:
  platform::Queue& mainQueue() override { return main_; }

  std::unique_ptr<platform::Queue> makeSerialQueue(std::string label) override {
    return std::make_unique<ThreadQueue>(std::move(label));
  }

  [[noreturn]] void main() override {
    main_.serve();  // returns only if stopped, which nothing does
    std::abort();
  }

 private:
  AsioQueue main_{"main"};
};

}  // namespace

std::unique_ptr<platform::Dispatch> makeAsioDispatch() { return std::make_unique<AsioDispatch>(); }

}  // namespace host

}  // namespace sensor_helper
