// The listening and accepting side: a platform::Listener on a listening Unix
// socket that takes connections from it, makes a ServerConnection of each
// (server_connection.h), asks the delegate about it at once and keeps it
// until it ends.
//
// The listener and the connections it made must not outlive the machinery.
// Its calls may come from any thread.
#pragma once

#include <memory>

#include "platform/linux/ipc/machinery.h"
#include "platform/linux/ipc/socket_xpc.h"
#include "platform/xpc.h"

namespace sensor_helper {

namespace host::ipc {

// A listener on the listening socket `fd` (taken over; -1: one that never
// takes a connection). `options` must outlive it.
std::unique_ptr<platform::Listener> makeSocketListener(Machinery& machinery, int fd,
                                                       const SocketXPCOptions& options);

}  // namespace host::ipc

}  // namespace sensor_helper
