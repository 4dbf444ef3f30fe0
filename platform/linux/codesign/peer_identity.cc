#include "platform/linux/codesign/peer_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/linux/codesign/sha256.h"
#include "platform/linux/codesign/signing_registry.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace host {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int peerPidfd(int socket, pid_t pid) {
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && pidfd >= 0) {
    return pidfd;
  }
  // Older kernels: pin the pid now; the liveness check below still catches a
  // peer that ended after this point.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool stillRunning(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

}  // namespace

std::optional<platform::CodeIdentity> identifyPeer(int socket, const std::string& registryPath,
                                                   const PeerCheckHooks& hooks) {
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  if (credentials.uid != ::geteuid() || credentials.pid <= 0) return std::nullopt;

  const Descriptor pidfd(peerPidfd(socket, credentials.pid));
  if (pidfd.get() < 0) return std::nullopt;

  const std::string exe = "/proc/" + std::to_string(credentials.pid) + "/exe";
  std::optional<std::string> digest;
  {
    const Descriptor executable(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
    if (executable.get() < 0) return std::nullopt;
    digest = sha256OfDescriptor(executable.get());
  }
  if (hooks.afterExecutableRead) hooks.afterExecutableRead();
  if (!digest || !stillRunning(pidfd.get())) return std::nullopt;

  auto registry = SigningRegistry::load(registryPath, nullptr);
  if (!registry) return std::nullopt;
  auto entry = registry->find(*digest);
  if (!entry) return std::nullopt;
  return entry->identity();
}

}  // namespace host
