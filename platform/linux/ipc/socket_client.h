// The client side: the app's end of a connection to the named service,
// which checks that the process serving it is who it must be before it
// delivers anything that process sent.
//
// The connection must not outlive the io_context; its calls may come from any
// thread; replies and the invalidation handler run on the machinery's threads.
#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <string>

#include "platform/linux/ipc/socket_xpc.h"
#include "platform/xpc.h"

namespace sensor_helper {

namespace host::ipc {

// `options` must outlive the connection.
std::unique_ptr<platform::ClientConnection> makeSocketClient(asio::io_context& io,
                                                             std::string serviceName,
                                                             const SocketXPCOptions& options);

}  // namespace host::ipc

}  // namespace sensor_helper
