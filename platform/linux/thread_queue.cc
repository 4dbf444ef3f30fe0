#include "platform/linux/thread_queue.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <optional>

namespace sensor_helper {

namespace host {

namespace {

// Sleeps while `word` holds `seen`, at most `timeout` (none: without end).
// Returns on a wake, a change of the word, a signal or the timeout alike.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen,
               std::optional<std::chrono::nanoseconds> timeout) {
  timespec relative{};
  if (timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*timeout);
    relative.tv_sec = static_cast<time_t>(seconds.count());
    relative.tv_nsec = static_cast<long>((*timeout - seconds).count());
  }
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen,
            timeout ? &relative : nullptr, nullptr, 0);
}

void futexWakeOne(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

}  // namespace

ThreadQueue::ThreadQueue(std::string label, Server server)
    : label_(std::move(label)), server_(server) {}

ThreadQueue::~ThreadQueue() {
  {
    std::unique_lock lock(state_->mutex);
    state_->stopped = true;
    wakeAndUnlock(*state_, lock);
  }
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void ThreadQueue::wakeAndUnlock(State& state, std::unique_lock<std::mutex>& lock) {
  const bool sleeping = std::exchange(state.sleeping, false);
  if (sleeping) state.wakeups.fetch_add(1, std::memory_order_release);
  lock.unlock();
  if (sleeping) futexWakeOne(state.wakeups);
}

void ThreadQueue::async(platform::Block block) {
  start();
  std::unique_lock lock(state_->mutex);
  state_->ready.push_back(std::move(block));
  wakeAndUnlock(*state_, lock);
}

void ThreadQueue::asyncAfter(platform::Duration delay, platform::Block block) {
  start();
  const auto deadline = Clock::now() + delay;
  std::unique_lock lock(state_->mutex);
  // A new earliest deadline shortens the thread's sleep; a later one does
  // not need it awake.
  const bool earliest = state_->delayed.empty() || deadline < state_->delayed.begin()->first;
  state_->delayed.emplace(deadline, std::move(block));
  if (earliest) {
    wakeAndUnlock(*state_, lock);
  }
}

void ThreadQueue::serveHere() {
  if (server_ != Server::kCaller) return;
  // Its own reference: a block may destroy the queue.
  const std::shared_ptr<State> state = state_;
  serve(state);
}

void ThreadQueue::start() {
  if (server_ == Server::kCaller) return;
  std::call_once(start_, [this] {
    thread_ = std::thread([state = state_, name = label_.substr(0, 15)] {
      // Named after the queue (the first 15 bytes the kernel keeps).
      ::pthread_setname_np(::pthread_self(), name.c_str());
      serve(state);
    });
  });
}

void ThreadQueue::serve(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  while (!state->stopped) {
    if (!state->delayed.empty()) {
      const auto now = Clock::now();
      while (!state->delayed.empty() && state->delayed.begin()->first <= now) {
        state->ready.push_back(std::move(state->delayed.begin()->second));
        state->delayed.erase(state->delayed.begin());
      }
    }
    if (!state->ready.empty()) {
      platform::Block block = std::move(state->ready.front());
      state->ready.pop_front();
      lock.unlock();
      block();
      // Destroyed outside the lock: what it holds may submit or end the queue.
      block = nullptr;
      lock.lock();
      continue;
    }
    std::optional<std::chrono::nanoseconds> timeout;
    if (!state->delayed.empty()) timeout = state->delayed.begin()->first - Clock::now();
    state->sleeping = true;
    const std::uint32_t seen = state->wakeups.load(std::memory_order_acquire);
    lock.unlock();
    if (!timeout || timeout->count() > 0) futexWait(state->wakeups, seen, timeout);
    lock.lock();
    state->sleeping = false;
  }
}

}  // namespace host

}  // namespace sensor_helper
