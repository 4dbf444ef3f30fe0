#include "platform/linux/ipc/sender_identification.h"

#include <asio/post.hpp>
#include <utility>

#include "platform/linux/codesign/signing_registry.h"

namespace host::ipc {

SenderIdentification::SenderIdentification(asio::thread_pool& pool, const SocketXPCOptions& options)
    : pool_(pool),
      options_(options),
      identifier_(
          options.registryPath.empty() ? SigningRegistry::defaultPath() : options.registryPath,
          options.hooks) {}

std::optional<bool> SenderIdentification::confirm(const Verified& verified,
                                                  const SenderPtr& sender) const {
  if (!verified.sender || verified.sender->pid != sender->pid) return std::nullopt;
  if (options_.identitySource) {
    if (verified.sender != sender) return std::nullopt;
    return verified.admitted;
  }
  // The verified process still runs (so no other process can have had its
  // pid since it was verified: these bytes are its own), the same
  // executable file, with the same registry.
  if (!identifier_.stillHolds(verified.sender->procFolder.get(), verified.check)) {
    return std::nullopt;
  }
  return verified.admitted;
}

void SenderIdentification::identify(SenderPtr sender, std::function<void(IdentityCheck)> done) {
  asio::post(pool_, [this, sender = std::move(sender), done = std::move(done)] {
    IdentityCheck check;
    if (options_.identitySource) {
      check.identity = options_.identitySource(sender->pid, sender->uid);
    } else {
      check = identifier_.identify(sender->pid, sender->uid, sender->pidfd.get());
    }
    done(std::move(check));
  });
}

}  // namespace host::ipc
