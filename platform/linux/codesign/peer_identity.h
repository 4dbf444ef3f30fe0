// The code identity of the process at the other end of a connected Unix
// socket, as the signing stand-in sees it:
//
// 1. the kernel's peer credentials, taken at connect time: the peer's user id
//    must be ours (a per-user agent serves only its own user);
// 2. the peer's pid, pinned by a pidfd (the kernel's own for the socket where
//    it offers one);
// 3. the SHA-256 of its executable, read through /proc/<pid>/exe;
// 4. the pidfd checked again: if the process has ended meanwhile, its pid may
//    have been reused and the executable read may be another's, so the peer
//    fails;
// 5. the digest looked up in the signing registry; no entry is unsigned code.
//
// Nothing means unsigned, unidentifiable or of another user: such a peer
// satisfies no requirement. The user id is the hard boundary; the code
// identity is defence in depth (a same-user process can exec a signed binary
// after connecting).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/codesign.h"

namespace host {

struct PeerCheckHooks {
  std::function<void()> afterExecutableRead;  // tests use it to end the peer mid-check
};

std::optional<platform::CodeIdentity> identifyPeer(int socket, const std::string& registryPath,
                                                   const PeerCheckHooks& hooks = {});

}  // namespace host
