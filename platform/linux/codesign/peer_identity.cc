#include "platform/linux/codesign/peer_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/linux/codesign/mapped_code.h"
#include "platform/linux/descriptor.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace sensor_helper {

namespace host {

bool stillRunning(int pidfd) {
  return pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

int openPidfd(pid_t pid) {
  if (pid <= 0) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int openProcFolder(pid_t pid, int pidfd) {
  if (pid <= 0 || pidfd < 0) return -1;
  Descriptor folder(
      ::open(("/proc/" + std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Opened by pid: it is the pinned process's only if that still runs now.
  if (!folder.valid() || !stillRunning(pidfd)) return -1;
  return folder.release();
}

std::optional<SocketPeer> socketPeer(int socket, bool kernelPidfd) {
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  if (credentials.pid <= 0) return std::nullopt;
  SocketPeer peer{credentials.pid, credentials.uid, -1};
  if (kernelPidfd) {
    int pidfd = -1;
    size = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && pidfd >= 0) {
      peer.pidfd = pidfd;
      return peer;
    }
  }
  // Without the kernel's pidfd: pinned now; the liveness check after the
  // executable is read still catches a peer that ended after this point.
  peer.pidfd = openPidfd(credentials.pid);
  if (peer.pidfd < 0) return std::nullopt;
  return peer;
}

CodeIdentifier::CodeIdentifier(std::string registryPath, PeerCheckHooks hooks,
                               RegistryCache::Clock registryClock)
    : ownUserNamespaceFile_(::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC)),
      user_(::geteuid()),
      ownUserNamespace_(NamespaceIdentity::of(AT_FDCWD, "/proc/self/ns/user")),
      registry_(std::move(registryPath), kRegistryConfirmedFor, std::move(registryClock)),
      hooks_(std::move(hooks)) {}

// What inspect() found: `failed` when the process cannot be admitted
// whatever its digest; else its executable, opened, that file's identity, the
// file system's trust, and the hashing mark taken once it was opened.
// The executable is stat'ed and its file system read once, from the open
// file, for every step that needs them.
struct CodeIdentifier::Inspection {
  bool failed = true;
  Descriptor executable;
  FileIdentity identity;
  FileSystemTrust trust = FileSystemTrust::kNever;
  std::uint64_t mark = 0;
};

std::optional<NamespaceIdentity> NamespaceIdentity::of(int folder, const char* path) {
  struct stat info {};
  if (::fstatat(folder, path, &info, 0) != 0) return std::nullopt;
  return NamespaceIdentity{info.st_dev, info.st_ino};
}

CodeIdentifier::Inspection CodeIdentifier::inspect(pid_t pid, uid_t uid, int pidfd,
                                                   int procFolder) const {
  Inspection inspection;
  if (uid != user_ || pid <= 0 || pidfd < 0 || !ownUserNamespace_) return inspection;
  // The caller's folder was opened the same way, checked against the same
  // pidfd: it refers to this process only, and fails once it has ended.
  Descriptor opened;
  if (procFolder < 0) {
    opened.reset(openProcFolder(pid, pidfd));
    procFolder = opened.get();
  }
  if (procFolder < 0) return inspection;
  inspection.executable.reset(::openat(procFolder, "exe", O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!inspection.executable.valid() || ::fstat(inspection.executable.get(), &info) != 0 ||
      !S_ISREG(info.st_mode)) {
    return inspection;
  }
  // After the executable: only a process in another user namespace holds the
  // capabilities that set the executable link to a file it does not run, and
  // no process returns to the namespace it left.
  if (NamespaceIdentity::of(procFolder, "ns/user") != ownUserNamespace_) return inspection;
  inspection.identity = FileIdentity::of(info);
  struct statfs fileSystem {};
  if (::fstatfs(inspection.executable.get(), &fileSystem) != 0) return inspection;
  const auto fileSystemType = static_cast<std::int64_t>(fileSystem.f_type);
  inspection.trust = fileSystemTrust(fileSystemType);
  if (inspection.trust == FileSystemTrust::kNever) return inspection;
  // What runs: the executable link may name a file the process does not run
  // (set by a process that shared its memory from a user namespace of its own).
  if (!runsOnlyTrustedCode(procFolder, info, fileSystemType, uid)) return inspection;
  inspection.mark = digests_.mark();
  inspection.failed = false;
  return inspection;
}

IdentityCheck CodeIdentifier::conclude(int pidfd, std::optional<FileIdentity> executable,
                                       const std::optional<std::string>& digest) {
  IdentityCheck check;
  check.executable = executable;
  check.registry = registry_.current();
  if (!digest || !stillRunning(pidfd) || !check.registry->registry) return check;
  if (auto entry = check.registry->registry->find(*digest)) check.identity = entry->identity();
  return check;
}

IdentityCheck CodeIdentifier::identify(pid_t pid, uid_t uid, int pidfd, int procFolder) {
  Inspection inspection = inspect(pid, uid, pidfd, procFolder);
  if (inspection.failed) return {};
  const auto reuse = inspection.trust == FileSystemTrust::kIdentityCoversContent
                         ? DigestCache::Reuse::kCached
                         : DigestCache::Reuse::kSinceMark;
  const auto digest =
      digests_.digestOf(inspection.executable.get(), inspection.identity, reuse, inspection.mark);
  inspection.executable.reset();
  if (hooks_.afterExecutableRead) hooks_.afterExecutableRead();
  return conclude(pidfd, inspection.identity, digest);
}

std::optional<IdentityCheck> CodeIdentifier::identifyWithoutHashing(pid_t pid, uid_t uid, int pidfd,
                                                                    FileIdentity* toHash,
                                                                    int procFolder) {
  Inspection inspection = inspect(pid, uid, pidfd, procFolder);
  if (inspection.failed) return IdentityCheck{};
  if (!digests_.hashable(inspection.identity)) {
    return conclude(pidfd, inspection.identity, std::nullopt);
  }
  std::optional<std::string> digest;
  if (inspection.trust == FileSystemTrust::kIdentityCoversContent) {
    digest = digests_.cached(inspection.identity);
  }
  if (!digest) {
    if (toHash != nullptr) *toHash = inspection.identity;
    return std::nullopt;
  }
  return conclude(pidfd, inspection.identity, digest);
}

bool CodeIdentifier::stillHolds(int procFolder, const IdentityCheck& check) const {
  if (procFolder < 0 || !check.executable || !check.registry) return false;
  struct stat info {};
  if (::fstatat(procFolder, "exe", &info, 0) != 0) return false;
  if (FileIdentity::of(info) != *check.executable) return false;
  if (NamespaceIdentity::of(procFolder, "ns/user") != ownUserNamespace_) return false;
  return registry_.stillCurrent(check.registry);
}

}  // namespace host

}  // namespace sensor_helper
