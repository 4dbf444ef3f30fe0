#include "platform/linux/asio_dispatch.h"

#include <cstdlib>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace host {

namespace {

class AsioQueue : public platform::Queue {
 public:
  explicit AsioQueue(std::string label) : label_(std::move(label)) {}

  std::string_view label() const override { return label_; }

  void async(platform::Block block) override { asio::post(context_, std::move(block)); }

  void asyncAfter(platform::Duration delay, platform::Block block) override {
    // The timer is made on the queue's own thread, so that the io_context is
    // only touched there and by post().
    asio::post(context_, [this, delay, block = std::move(block)]() mutable {
      auto timer = std::make_shared<asio::steady_timer>(context_, delay);
      timer->async_wait([timer, block = std::move(block)](const asio::error_code& error) {
        if (!error) block();
      });
    });
  }

  // Serves the queue on the calling thread until stop().
  void serve() { context_.run(); }
  void stop() { context_.stop(); }

 private:
  std::string label_;
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(context_);
};

// A serial queue with its own thread.
class ThreadQueue : public AsioQueue {
 public:
  explicit ThreadQueue(std::string label)
      : AsioQueue(std::move(label)), thread_([this] { serve(); }) {}

  ~ThreadQueue() override {
    stop();
    thread_.join();
  }

 private:
  std::thread thread_;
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
