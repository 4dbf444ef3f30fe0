// Real queues: each serial queue is a ThreadQueue (thread_queue.h), served by
// one thread of its own, started when the queue's first block is submitted (a
// queue never used costs no thread); the main queue is an Asio io_context
// served by the thread that calls main(). Delays are on the monotonic clock
// (the main queue's on steady timers). A serial queue may be destroyed on any
// thread, its own included.
#pragma once

#include <memory>

#include "platform/dispatch.h"

namespace sensor_helper {

namespace host {

std::unique_ptr<platform::Dispatch> makeAsioDispatch();

}  // namespace host

}  // namespace sensor_helper
