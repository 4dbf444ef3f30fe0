// The code identity of a process at the other end of a Unix socket, as the
// signing stand-in sees it:
//
// 1. the process's user id must be ours (a per-user agent serves only its own
//    user): the hard boundary;
// 2. the process is pinned by a pidfd: the kernel's own where it gives one
//    (SCM_PIDFD with a message, SO_PEERPIDFD for a socket's peer), else one
//    opened from the pid when the message or connection was received; its
//    /proc folder is opened by pid and kept only while the pidfd's process
//    still runs, so everything below is read from that process;
// 3. its executable, opened through the folder's "exe" link;
// 4. its user namespace must be ours: in a namespace of its own a process of
//    the user holds the capabilities that set its executable link to any file
//    (PR_SET_MM_MAP with exe_fd) without running it;
// 5. the file system of the executable must be one whose bytes the checker
//    can read as the kernel runs them (file_system_trust.h: not FUSE);
// 6. what it runs (mapped_code.h): its executable is mapped executable, and
//    every other executable mapping is a file the user cannot write, none
//    of it written since it was mapped; no anonymous code;
// 7. the SHA-256 of the executable, cached by the file's identity
//    (code_identity_cache.h) where the file system changes that identity on
//    every write, so that a known executable costs a stat and no hashing;
//    elsewhere hashed again for every new process;
// 8. the pidfd checked again: a process that ended meanwhile may have left its
//    pid to someone else, whose executable was read instead, so it fails;
// 9. the digest looked up in the signing registry (cached by the file's
//    identity); no entry is unsigned code.
//
// Nothing means unsigned, unidentifiable, of another user or of another user
// namespace: such a process satisfies no requirement. doc/code_signing.md
// lists what this cannot tell apart on Linux.
//
// CodeIdentifier is thread-safe: the machinery calls identify() on a pool of
// threads and stillHolds() on its I/O threads at the same time. It owns its
// caches; it must outlive every call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/codesign.h"
#include "platform/linux/codesign/code_identity_cache.h"
#include "platform/linux/codesign/file_system_trust.h"
#include "platform/linux/descriptor.h"

namespace sensor_helper {

namespace host {

struct PeerCheckHooks {
  std::function<void()> afterExecutableRead;  // tests use it to end the peer mid-check
};

// Which namespace a /proc "ns/..." link names.
struct NamespaceIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The namespace `path` (relative to the folder `folder`, or AT_FDCWD) names;
  // absent when it cannot be read.
  static std::optional<NamespaceIdentity> of(int folder, const char* path);
  friend bool operator==(const NamespaceIdentity&, const NamespaceIdentity&) = default;
};

// What one full identification found, kept to confirm it cheaply later.
struct IdentityCheck {
  std::optional<platform::CodeIdentity> identity;  // none: satisfies nothing
  std::optional<FileIdentity> executable;          // the executable that was identified
  std::shared_ptr<const RegistryCache::Loaded> registry;
};

class CodeIdentifier {
 public:
  // `registryClock` measures kRegistryConfirmedFor (empty: the steady clock).
  CodeIdentifier(std::string registryPath, PeerCheckHooks hooks = {},
                 RegistryCache::Clock registryClock = {});

  // The full check of the process `pid` of user `uid`, pinned by `pidfd`.
  // May hash the executable (once per file identity): slow the first time.
  // `procFolder` is that process's /proc folder when the caller holds one
  // (openProcFolder() of this same pid and pidfd; it stays the caller's), so
  // that it is not opened again; -1: it is opened here.
  IdentityCheck identify(pid_t pid, uid_t uid, int pidfd, int procFolder = -1);

  // The full answer when it needs no hashing: the process fails before any
  // file is read (another user, another user namespace, no executable), or
  // its executable's digest is cached and may be trusted for a new process
  // (see the file-system rule). Absent: the executable must be hashed first;
  // then, when `toHash` is given, it receives that executable's identity so
  // that senders of one file can share one hashing. Costs a few system calls;
  // never hashes; never waits for a hashing under way. `procFolder` as for
  // identify().
  std::optional<IdentityCheck> identifyWithoutHashing(pid_t pid, uid_t uid, int pidfd,
                                                      FileIdentity* toHash = nullptr,
                                                      int procFolder = -1);

  // How long a stat of the registry that found it unchanged stands for the
  // confirmations after it: a change of the registry is seen by every
  // confirmation that begins this long after it (identify() always sees it).
  static constexpr std::chrono::milliseconds kRegistryConfirmedFor{1};

  // True when `check`, made for this same process, still holds: the process
  // runs the same executable file (it may have exec'd other code since), in
  // our user namespace, and the registry did not change. `procFolder` is the process's /proc folder
  // (openProcFolder()): it refers to that process only, and fails once it
  // has ended, so this also confirms that the process still runs. One stat
  // of the executable and one of its namespace, and one of the registry at
  // most once per kRegistryConfirmedFor; no hashing.
  bool stillHolds(int procFolder, const IdentityCheck& check) const;

  const DigestCache& digests() const { return digests_; }

 private:
  struct Inspection;
  // The steps before any hashing: who the process is and which executable
  // it runs. A failed inspection is a full (failing) answer.
  Inspection inspect(pid_t pid, uid_t uid, int pidfd, int procFolder) const;
  // The check for `digest` (absent: unsigned) of the inspected process.
  IdentityCheck conclude(int pidfd, std::optional<FileIdentity> executable,
                         const std::optional<std::string>& digest);

  // The checker's own user namespace, held open for as long as the checker
  // lives: while one holds it, the kernel keeps the entry that the "ns/user"
  // link of every process in it resolves to, so each confirmation's stat of a
  // peer's link finds that entry instead of making one and freeing it again.
  // Absent when it cannot be opened (the checks are the same, only dearer).
  const Descriptor ownUserNamespaceFile_;
  // The checker's own user id, the only one a process may have: it does not
  // change while the checker lives.
  const uid_t user_;
  // The checker's own user namespace; absent (nobody is admitted) when it
  // cannot be read.
  const std::optional<NamespaceIdentity> ownUserNamespace_;
  DigestCache digests_;
  mutable RegistryCache registry_;
  PeerCheckHooks hooks_;
};

// True while the process that `pidfd` refers to runs.
bool stillRunning(int pidfd);

// A pidfd for the process `pid`, or -1.
int openPidfd(pid_t pid);

// The /proc folder (O_PATH) of the process `pidfd` pins, whose pid is `pid`,
// or -1 when that process no longer runs. Owned by the caller.
int openProcFolder(pid_t pid, int pidfd);

// The peer of a connected Unix socket: its pid and user id from SO_PEERCRED
// and a pidfd (SO_PEERPIDFD when `kernelPidfd`, else opened from the pid).
struct SocketPeer {
  pid_t pid = 0;
  uid_t uid = 0;
  int pidfd = -1;  // owned by the caller
};
std::optional<SocketPeer> socketPeer(int socket, bool kernelPidfd);

}  // namespace host

}  // namespace sensor_helper
