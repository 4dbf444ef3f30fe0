#include "platform/linux/ipc/service_socket.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sensor_helper {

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

namespace {

// True when a process answers on the socket file at `path`.
bool answersAt(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address),
                                            sizeof address) == 0;
  if (probe >= 0) ::close(probe);
  return live;
}

// Binds `fd` to `address` with mode 0600 (umask 0177 around bind).
int bindPrivately(int fd, const sockaddr_un& address) {
  const mode_t old = ::umask(0177);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(old);
  return rc;
}

// Puts the socket file `from` at `to` unless a file is there already.
bool renameWithoutReplacing(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

int listenOn(const std::string& path, std::string* error) {
  sockaddr_un address;
  if (!socketAddress(path, address, error)) return -1;
  // Bound and listening under a name of this process's own in the same
  // folder first, then renamed into place: the socket file appears only once
  // the socket listens. A temporary left by an earlier process with this pid
  // (one that crashed) is a socket nobody answers on, and is replaced. The
  // name is short, so that it fits wherever the service's own name does.
  const std::string temporary =
      path.substr(0, path.rfind('/') + 1) + ".new." + std::to_string(::getpid());
  sockaddr_un temporaryAddress;
  if (!socketAddress(temporary, temporaryAddress, error)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failWith(error, std::strerror(errno)), -1;
  auto fail = [&](const std::string& what) {
    ::close(fd);
    failWith(error, what);
    return -1;
  };
  struct stat info {};
  if (::lstat(temporary.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
    ::unlink(temporary.c_str());
  }
  if (bindPrivately(fd, temporaryAddress) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return fail(temporary + ": " + std::strerror(saved));
  }
  for (int attempt = 0;; ++attempt) {
    if (renameWithoutReplacing(temporary, path)) return fd;
    const int saved = errno;
    // Someone's socket file is there: replace it only if no one answers on
    // it, and only once (a helper that starts beside this one wins).
    const bool present = saved == EEXIST;
    const bool live = present && answersAt(address);
    const bool stale =
        present && !live && ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
    if (!stale || attempt > 0) {
      ::unlink(temporary.c_str());
      if (live) return fail(path + ": in use by a running helper");
      if (present) return fail(path + ": not a socket");
      return fail(path + ": " + std::strerror(saved));
    }
    ::unlink(path.c_str());
  }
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

}  // namespace sensor_helper
