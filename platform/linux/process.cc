// The process-level pieces of the Linux platform that a client needs too: how
// the process hears a termination signal and how it ends.
#include "platform/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <thread>

#include "platform/linux/ipc/owned_socket_file.h"
#include "platform/linux/ipc/service_socket.h"

namespace platform {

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
  // The service's socket file goes with the process that made it.
  host::removeOwnedSocketFiles();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace platform
