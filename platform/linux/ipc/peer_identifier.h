// PeerIdentifier: what the socket machinery asks about the code of a process
// that connected or sent bytes. Production uses the signing stand-in's
// CodeIdentifier (makeCodeIdentifier()); the connection fuzzer injects a fake
// so that it runs the same path, the confirmation of every later request
// included.
//
// Implementations are thread-safe: the machinery calls them from the
// identification pool and from connection strands at once. The machinery
// shares ownership of the one it is given.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/linux/codesign/code_identity_cache.h"
#include "platform/linux/codesign/peer_identity.h"

namespace sensor_helper {

namespace host {

class PeerIdentifier {
 public:
  virtual ~PeerIdentifier() = default;

  // The full check of process `pid` of user `uid`, pinned by `pidfd`; may
  // hash its executable (slow). `procFolder` is that process's /proc folder
  // (openProcFolder() of the same pid and pidfd; it stays the caller's), or
  // -1 when the caller has none.
  virtual IdentityCheck identify(pid_t pid, uid_t uid, int pidfd, int procFolder) = 0;

  // The full check when it needs no hashing; absent when the executable must
  // be hashed first, and then `toHash` (when given) names that file, so that
  // the senders of one file can share one hashing. Never hashes, never waits.
  virtual std::optional<IdentityCheck> identifyWithoutHashing(pid_t pid, uid_t uid, int pidfd,
                                                              FileIdentity* toHash,
                                                              int procFolder) = 0;

  // True when `check`, made for the process whose /proc folder is
  // `procFolder`, still holds (the process runs the same executable file,
  // with the same registry). A few system calls.
  virtual bool stillHolds(int procFolder, const IdentityCheck& check) const = 0;
};

// The signing stand-in's identifier, reading the registry at `registryPath`.
std::shared_ptr<PeerIdentifier> makeCodeIdentifier(std::string registryPath,
                                                   PeerCheckHooks hooks = {});

}  // namespace host

}  // namespace sensor_helper
