// A client's IPC machinery on Linux: the socket IPC without threads of its
// own (its owner serves it).
#include <csignal>

#include "platform/linux/ipc/socket_xpc.h"
#include "platform/process.h"

namespace platform {

std::unique_ptr<XPC> makeClientXPC() {
  // A helper that goes away mid-write is an ended connection, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  host::SocketXPCOptions options;
  options.threads = 0;
  return host::makeSocketXPC(std::move(options));
}

}  // namespace platform
