#include "platform/linux/asio_dispatch.h"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace sensor_helper {

namespace host {

namespace {

// An io_context with the work guard that keeps it serving while idle. Shared
// by a queue and the thread that serves it, so that whichever lets go last
// destroys it, never while it is being served.
struct Loop {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
};

class AsioQueue : public platform::Queue {
 public:
  explicit AsioQueue(std::string label) : label_(std::move(label)) {}

  std::string_view label() const override { return label_; }

  void async(platform::Block block) override {
    started();
    asio::post(loop_->context, std::move(block));
  }

  void asyncAfter(platform::Duration delay, platform::Block block) override {
    started();
    // The timer is made on the queue's own thread, so that the io_context is
    // only touched there and by post().
    asio::post(loop_->context, [loop = loop_, delay, block = std::move(block)]() mutable {
      auto timer = std::make_shared<asio::steady_timer>(loop->context, delay);
      timer->async_wait([timer, block = std::move(block)](const asio::error_code& error) {
        if (!error) block();
      });
    });
  }

  // Serves the queue on the calling thread until stop().
  void serve() { loop_->context.run(); }
  void stop() { loop_->context.stop(); }

 protected:
  // Called before the first block is submitted.
  virtual void started() {}

  // The loop, shared with whatever serves it.
  const std::shared_ptr<Loop>& loop() const { return loop_; }

 private:
  std::shared_ptr<Loop> loop_ = std::make_shared<Loop>();
  std::string label_;
};

// A serial queue with a thread of its own, named after the queue and started
// when the first block is submitted: a queue that is never used costs no
// thread. It may be destroyed
// on any thread, its own included (the last reference to its owner dropped by
// one of its blocks): then the thread is left to end by itself once the block
// returns, and takes the loop with it.
class ThreadQueue : public AsioQueue {
 public:
  using AsioQueue::AsioQueue;

  ~ThreadQueue() override {
    stop();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  void started() override {
    std::call_once(start_, [this] {
      // Named after the queue (the first 15 bytes the kernel keeps).
      thread_ = std::thread([loop = loop(), name = std::string(label().substr(0, 15))] {
        ::pthread_setname_np(::pthread_self(), name.c_str());
        loop->context.run();
      });
    });
  }

  std::once_flag start_;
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

}  // namespace sensor_helper
