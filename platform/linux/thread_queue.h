// ThreadQueue: a serial queue with a thread of its own, named after the queue
// and started when the first block is submitted (a queue never used costs no
// thread). Blocks run one at a time in submission order; a delayed block joins
// them once its deadline on the monotonic clock has passed.
//
// Its thread sleeps on a futex of the queue's own; a submission wakes it (one
// system call) only when it sleeps, and the thread takes its queue's lock
// again without a wake of its own (no condition variable in between). Every
// operation may be called from any thread. The queue may be destroyed on any
// thread, its own included (the last reference to its owner dropped by one of
// its blocks): blocks not yet run are dropped; destroyed on its own thread, it
// leaves the thread to end by itself once the block returns, taking the
// queue's state with it.
//
// A queue made to be served by its caller (Server::kCaller, the process's
// main queue) starts no thread: the thread that calls serveHere() serves it
// the same way, and blocks submitted before then wait for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/dispatch.h"

namespace sensor_helper {

namespace host {

class ThreadQueue : public platform::Queue {
 public:
  // Who serves the queue: a thread of its own, or the thread that calls
  // serveHere().
  enum class Server { kOwnThread, kCaller };

  explicit ThreadQueue(std::string label, Server server = Server::kOwnThread);
  ~ThreadQueue() override;
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  std::string_view label() const override { return label_; }
  void async(platform::Block block) override;
  void asyncAfter(platform::Duration delay, platform::Block block) override;

  // Server::kCaller only: serves the queue on the calling thread until the
  // queue is destroyed (by one of its blocks; nothing else may destroy it
  // meanwhile).
  void serveHere();

 private:
  using Clock = std::chrono::steady_clock;

  // Shared by the queue and its thread; whichever lets go last frees it.
  struct State {
    std::mutex mutex;
    std::deque<platform::Block> ready;
    // Delayed blocks by deadline, then submission (a multimap keeps equal
    // keys in insertion order).
    std::multimap<Clock::time_point, platform::Block> delayed;
    bool sleeping = false;
    bool stopped = false;
    // The futex the thread sleeps on: bumped by whoever wakes it.
    std::atomic<std::uint32_t> wakeups{0};
  };

  static void serve(const std::shared_ptr<State>& state);
  // Wakes the thread after `lock` (on state.mutex) is released, if it sleeps.
  static void wakeAndUnlock(State& state, std::unique_lock<std::mutex>& lock);
  void start();

  const std::string label_;
  const Server server_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  std::once_flag start_;
  std::thread thread_;
};

}  // namespace host

}  // namespace sensor_helper
