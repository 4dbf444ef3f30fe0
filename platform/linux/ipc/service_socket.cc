#include "platform/linux/ipc/service_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

bool failWith(std::string* error, const std::string& what) {
  if (error) *error = what;
  return false;
}

bool safeDirectory(const std::string& path, std::string* error) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return failWith(error, path + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return failWith(error, path + ": not a directory");
  if (info.st_uid != ::geteuid()) return failWith(error, path + ": belongs to another user");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return failWith(error, path + ": writable by others");
  }
  return true;
}

bool socketAddress(const std::string& path, sockaddr_un& address, std::string* error) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return failWith(error, path + ": socket path too long");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::optional<std::string> runtimeDirectory(std::string* error) {
  std::string directory;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    directory = runtime;
    if (directory.front() != '/') {
      failWith(error, "XDG_RUNTIME_DIR is not an absolute path");
      return std::nullopt;
    }
  } else {
    directory = "/tmp/sensor-helper-" + std::to_string(::geteuid());
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      failWith(error, directory + ": " + std::strerror(errno));
      return std::nullopt;
    }
  }
  if (!safeDirectory(directory, error)) return std::nullopt;
  return directory;
}

std::optional<std::string> servicePath(std::string_view serviceName, std::string* error) {
  if (serviceName.empty() || serviceName.find('/') != std::string_view::npos ||
      serviceName == "." || serviceName == "..") {
    failWith(error, "not a service name");
    return std::nullopt;
  }
  auto directory = runtimeDirectory(error);
  if (!directory) return std::nullopt;
  std::string path = *directory + "/" + std::string(serviceName);
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    failWith(error, path + ": socket path too long");
    return std::nullopt;
  }
  return path;
}

int listenOn(const std::string& path, std::string* error) {
  sockaddr_un address;
  if (!socketAddress(path, address, error)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failWith(error, std::strerror(errno)), -1;
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  // The socket file is created with mode 0600 (umask 0177 around bind).
  auto bindPrivately = [&] {
    const mode_t old = ::umask(0177);
    const int rc = ::bind(fd, raw, sizeof address);
    ::umask(old);
    return rc;
  };
  int bound = bindPrivately();
  if (bound != 0 && errno == EADDRINUSE) {
    // Someone's socket file is there: replace it only if no one answers on it.
    struct stat info {};
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && ::connect(probe, raw, sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (live || ::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
      ::close(fd);
      return failWith(error, path + (live ? ": in use by a running helper" : ": not a socket")), -1;
    }
    ::unlink(path.c_str());
    bound = bindPrivately();
  }
  if (bound != 0) {
    ::close(fd);
    return failWith(error, path + ": " + std::strerror(errno)), -1;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return failWith(error, path + ": " + std::strerror(errno)), -1;
  }
  return fd;
}

int takeActivatedSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  const bool forUs = pid && fds && std::strtol(pid, nullptr, 10) == ::getpid() &&
                     std::strtol(fds, nullptr, 10) >= 1;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!forUs) return -1;
  constexpr int kFirst = 3;  // SD_LISTEN_FDS_START
  int type = 0, domain = 0, listening = 0;
  socklen_t size = sizeof(int);
  if (::getsockopt(kFirst, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
    return -1;
  size = sizeof(int);
  if (::getsockopt(kFirst, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX)
    return -1;
  size = sizeof(int);
  if (::getsockopt(kFirst, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
    return -1;
  ::fcntl(kFirst, F_SETFD, FD_CLOEXEC);
  // Listening again makes the kernel record this process, not the service
  // manager that made the socket, as the peer every later connection sees
  // (SO_PEERCRED, SO_PEERPIDFD), so that clients can identify the helper when
  // they connect. Connections already queued keep the service manager.
  ::listen(kFirst, SOMAXCONN);
  return kFirst;
}

std::optional<std::size_t> sendWithoutWaiting(int fd, std::string_view bytes) {
  ssize_t n;
  do {
    n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  return std::nullopt;
}

}  // namespace host
