// A client's IPC machinery on Linux: the socket IPC without threads of its
// own (its owner serves it), and why the service cannot be reached.
#include <sys/stat.h>

#include <csignal>

#include "platform/linux/ipc/service_socket.h"
#include "platform/linux/ipc/socket_xpc.h"
#include "platform/process.h"

namespace sensor_helper {

namespace platform {

std::unique_ptr<XPC> makeClientXPC() {
  // A helper that goes away mid-write is an ended connection, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  host::SocketXPCOptions options;
  options.threads = 0;
  return host::makeSocketXPC(std::move(options));
}

std::optional<std::string> serviceAbsence(std::string_view serviceName) {
  std::string error;
  auto path = host::servicePath(serviceName, &error);
  if (!path) {
    return error +
           "; XDG_RUNTIME_DIR must be an absolute path to a folder of this user that no one "
           "else can write";
  }
  struct stat info {};
  if (::lstat(path->c_str(), &info) != 0) return "nothing at " + *path;
  if (!S_ISSOCK(info.st_mode)) return *path + " is not a socket";
  return "no one answers at " + *path;
}

}  // namespace platform

}  // namespace sensor_helper
