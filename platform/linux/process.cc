// The process-level pieces of the Linux platform that a client needs too: how
// the process hears a termination signal and how it ends.
#include "platform/process.h"

#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/linux/before_exit.h"

namespace sensor_helper {

namespace host {

namespace {

std::array<std::atomic<void (*)()>, kMaxBeforeExitHooks> hooks{};

}  // namespace

bool runBeforeExit(void (*hook)()) {
  for (auto& slot : hooks) {
    void (*expected)() = nullptr;
    if (slot.compare_exchange_strong(expected, hook) || expected == hook) return true;
  }
  return false;
}

void runExitHooks() {
  for (auto& slot : hooks) {
    if (auto* hook = slot.exchange(nullptr)) hook();
  }
}

}  // namespace host

namespace platform {

void onTerminationSignal(std::function<void()> handler) {
  // Made once and never destroyed: the process ends by _exit.
  static auto* io = new asio::io_context(1);
  static auto* signals = new asio::signal_set(*io, SIGTERM, SIGINT, SIGHUP);
  signals->async_wait([handler = std::move(handler)](const asio::error_code& error, int) {
    if (!error) handler();
  });
  std::thread([] { io->run(); }).detach();
}

void exitProcess(int status) {
  host::runExitHooks();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace platform

}  // namespace sensor_helper
