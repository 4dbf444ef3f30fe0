// SenderIdentification: who sent a request, and whether the code of that
// process may be trusted, for every server connection of one listener.
//
// A sender is the process the kernel named with the bytes (Sender), pinned by
// a pidfd and its /proc folder. A first identification (which may hash an
// executable) runs on the machinery's identification pool; a process that
// was identified already is confirmed on the connection's strand with a few
// system calls (confirm()).
//
// Thread-safe: connections call it from their strands and the pool at once.
// It owns the code identifier and its caches; the pool and the options
// belong to the machinery and must outlive it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "platform/linux/codesign/peer_identity.h"
#include "platform/linux/descriptor.h"
#include "platform/linux/ipc/socket_xpc.h"

namespace host::ipc {

// The process that sent some bytes, as the kernel told it with them.
struct Sender {
  pid_t pid = 0;
  uid_t uid = 0;
  Descriptor pidfd;  // pins the process; invalid when it could not be pinned
  // Its /proc folder (openProcFolder()): invalid when it had ended already.
  Descriptor procFolder;
};
using SenderPtr = std::shared_ptr<const Sender>;

// The last sender of a connection that was identified, and the verdict.
struct Verified {
  SenderPtr sender;
  IdentityCheck check;
  bool admitted = false;
};

class SenderIdentification {
 public:
  SenderIdentification(asio::thread_pool& pool, const SocketXPCOptions& options);

  // The helper's own user id: the only one a sender may have.
  uid_t user() const { return user_; }

  // Whether `verified` stands for a request of `sender`: its verdict when it
  // was made for this same process, which still runs the same executable
  // file with the same registry; absent when the sender must be identified
  // (again) first.
  std::optional<bool> confirm(const Verified& verified, const SenderPtr& sender) const;

  // Identifies `sender` on the pool and calls `done` there with what was
  // found.
  void identify(SenderPtr sender, std::function<void(IdentityCheck)> done);

 private:
  asio::thread_pool& pool_;
  const SocketXPCOptions& options_;
  CodeIdentifier identifier_;
  const uid_t user_ = ::geteuid();
};

}  // namespace host::ipc
