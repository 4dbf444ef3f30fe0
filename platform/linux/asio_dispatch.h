// Real queues: each serial queue is an Asio io_context served by one thread of
// its own, started when the queue's first block is submitted (a queue never
// used costs no thread); the main queue's io_context is served by the thread
// that calls main(). Delays use steady timers (the monotonic clock). A serial
// queue may be destroyed on any thread, its own included.
#pragma once

#include <memory>

#include "platform/dispatch.h"

namespace sensor_helper {

namespace host {

std::unique_ptr<platform::Dispatch> makeAsioDispatch();

}  // namespace host

}  // namespace sensor_helper
