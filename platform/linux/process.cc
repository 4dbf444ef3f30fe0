// The process-level pieces of the Linux platform that a client needs too:
// its own IPC machinery and the way the process ends.
#include "platform/process.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "platform/linux/ipc/socket_xpc.h"

namespace platform {

std::unique_ptr<XPC> makeClientXPC() {
  std::signal(SIGPIPE, SIG_IGN);
  host::SocketXPCOptions options;
  options.threads = 0;
  return host::makeSocketXPC(std::move(options));
}

void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace platform
