// SenderIdentification: who connected or sent a request, and whether the
// code of that process may be trusted, for every server connection of one
// listener.
//
// A sender is the process the kernel named (Sender), pinned by a pidfd and
// its /proc folder. Identification is fair and cheap:
// - a process whose answer needs no hashing (its executable's digest is
//   cached and trusted, or it fails before any file is read) is identified
//   at once on the caller's strand (identifyAtOnce()), never behind any
//   hashing;
// - one whose executable must be hashed waits in that file's queue (by
//   device and inode); each file has at most one task on the pool at a time,
//   which hashes for its oldest waiter and then answers every other waiter
//   that the new digest serves without hashing again. A task hashes once and
//   then goes to the back of the pool's queue, so a file whose identity keeps
//   changing occupies at most one pool thread, in turns with the others; a
//   process found running another file than the one it was queued for (it
//   exec'd meanwhile) fails;
// - a process identified already is confirmed with a few system calls
//   (confirm()).
//
// Thread-safe: connections call it from their strands and the pool at once.
// Owned by shared pointers (its tasks on the pool hold one); it shares the
// identifier; the pool belongs to the machinery and must outlive it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/codesign/code_identity_cache.h"
#include "platform/linux/codesign/peer_identity.h"
#include "platform/linux/descriptor.h"
#include "platform/linux/ipc/peer_identifier.h"
#include "platform/linux/ipc/socket_xpc.h"

namespace sensor_helper {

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

class SenderIdentification : public std::enable_shared_from_this<SenderIdentification> {
 public:
  SenderIdentification(asio::thread_pool& pool, const SocketXPCOptions& options);

  // The helper's own user id: the only one a sender may have.
  uid_t user() const { return user_; }

  // Whether `verified` stands for a request of `sender`: its verdict when it
  // was made for this same process, which still runs the same executable
  // file with the same registry; absent when the sender must be identified
  // (again) first.
  std::optional<bool> confirm(const Verified& verified, const SenderPtr& sender) const;

  // The answer when it needs no hashing; absent when the executable must be
  // hashed first, and then `toHash` names it.
  std::optional<IdentityCheck> identifyAtOnce(const Sender& sender, FileIdentity* toHash);

  // Identifies `sender`, whose executable `file` must be hashed, in that
  // file's queue, and calls `done` on the pool with what was found. A waiter
  // whose `wanted` returns false by its turn is dropped without a call.
  void identifyByHashing(SenderPtr sender, const FileIdentity& file, std::function<bool()> wanted,
                         std::function<void(IdentityCheck)> done);

 private:
  using FileKey = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
  struct Waiter {
    SenderPtr sender;
    std::function<bool()> wanted;
    std::function<void(IdentityCheck)> done;
  };

  // On the pool: one turn of `file`'s task.
  void hashFor(FileKey file);

  asio::thread_pool& pool_;
  std::shared_ptr<PeerIdentifier> identifier_;
  const uid_t user_ = ::geteuid();
  std::mutex mutex_;
  // The files with a task on the pool, and who waits for each, oldest
  // first; an entry exists exactly while its task is posted or running.
  std::map<FileKey, std::vector<Waiter>> files_;
};

}  // namespace host::ipc

}  // namespace sensor_helper
