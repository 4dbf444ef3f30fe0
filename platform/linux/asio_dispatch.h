// Real queues: each serial queue is a ThreadQueue (thread_queue.h), served by
// one thread of its own, started when the queue's first block is submitted (a
// queue never used costs no thread); the main queue is a ThreadQueue too,
// served by the thread that calls main() instead, so that a block submitted
// from another thread wakes the main thread once, only when it sleeps. Delays
// are on the monotonic clock. A serial queue may be destroyed on any thread,
// its own included.
#pragma once

#include <memory>

#include "platform/dispatch.h"

namespace sensor_helper {

namespace host {

std::unique_ptr<platform::Dispatch> makeAsioDispatch();

}  // namespace host

}  // namespace sensor_helper
