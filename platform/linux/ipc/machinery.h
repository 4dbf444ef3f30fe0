// Machinery: the io_context that carries every connection's I/O and the
// threads that serve it (with none, the owner serves it in waitUntil()), and
// the pool that identifies new code, so that hashing an executable never
// holds up another connection's traffic.
//
// Owned by the SocketXPC that made it; every listener and connection made on
// it must be gone (or shut down) before it goes. Its destructor stops the
// threads and joins them.
#pragma once

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <thread>
#include <vector>

namespace sensor_helper {

namespace host::ipc {

struct Machinery {
  Machinery(int threads, int identificationThreads)
      : io(threads <= 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT),
        identification(static_cast<std::size_t>(std::max(1, identificationThreads))) {
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
  }
  ~Machinery() {
    work.reset();
    io.stop();
    identification.stop();
    for (auto& t : pool) t.join();
    identification.join();
  }
  Machinery(const Machinery&) = delete;
  Machinery& operator=(const Machinery&) = delete;

  asio::io_context io;
  asio::thread_pool identification;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
};

}  // namespace host::ipc

}  // namespace sensor_helper
