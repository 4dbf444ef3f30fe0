#include "platform/linux/ipc/sender_identification.h"

#include <asio/post.hpp>
#include <utility>
#include <vector>

#include "platform/linux/codesign/signing_registry.h"

namespace sensor_helper {

namespace host::ipc {

SenderIdentification::SenderIdentification(asio::thread_pool& pool, const SocketXPCOptions& options)
    : pool_(pool),
      identifier_(options.identifier ? options.identifier
                                     : makeCodeIdentifier(options.registryPath.empty()
                                                              ? SigningRegistry::defaultPath()
                                                              : options.registryPath,
                                                          options.hooks)) {}

std::optional<bool> SenderIdentification::confirm(const Verified& verified,
                                                  const SenderPtr& sender) const {
  if (!verified.sender || verified.sender->pid != sender->pid) return std::nullopt;
  // The verified process still runs (so no other process can have had its
  // pid since it was verified: these bytes are its own), the same
  // executable file, with the same registry.
  if (!identifier_->stillHolds(verified.sender->procFolder.get(), verified.check)) {
    return std::nullopt;
  }
  return verified.admitted;
}

std::optional<IdentityCheck> SenderIdentification::identifyAtOnce(const Sender& sender,
                                                                  FileIdentity* toHash) {
  return identifier_->identifyWithoutHashing(sender.pid, sender.uid, sender.pidfd.get(), toHash,
                                             sender.procFolder.get());
}

void SenderIdentification::identifyByHashing(SenderPtr sender, const FileIdentity& file,
                                             std::function<bool()> wanted,
                                             std::function<void(IdentityCheck)> done) {
  const FileKey key{file.device, file.inode};
  {
    std::lock_guard lock(mutex_);
    auto [entry, isNew] = files_.try_emplace(key);
    entry->second.push_back({std::move(sender), std::move(wanted), std::move(done)});
    if (!isNew) return;  // its task is on the pool already
  }
  asio::post(pool_, [self = shared_from_this(), key] { self->hashFor(key); });
}

namespace {

// A check of a process that runs another executable than the one it was
// queued for has exec'd since it was first seen: what it ran then was never
// judged, so it fails.
IdentityCheck ofTheFile(IdentityCheck check, std::uint64_t device, std::uint64_t inode) {
  if (check.executable &&
      (check.executable->device != device || check.executable->inode != inode)) {
    return IdentityCheck{};
  }
  return check;
}

}  // namespace

void SenderIdentification::hashFor(FileKey file) {
  std::optional<Waiter> first;
  {
    std::lock_guard lock(mutex_);
    auto& waiters = files_[file];
    auto next = waiters.begin();
    for (; next != waiters.end() && !first; ++next) {
      if (next->wanted()) first = std::move(*next);
    }
    waiters.erase(waiters.begin(), next);
  }
  if (first) {
    const Sender& s = *first->sender;
    first->done(ofTheFile(identifier_->identify(s.pid, s.uid, s.pidfd.get(), s.procFolder.get()),
                          file.first, file.second));
  }
  // The others, as the new digest serves them; those it does not (the file
  // changed again, or its digests are not trusted for a new process) stay
  // first in the queue for the next turn.
  std::vector<Waiter> others;
  {
    std::lock_guard lock(mutex_);
    others.swap(files_[file]);
  }
  std::vector<Waiter> still;
  for (auto& waiter : others) {
    if (!waiter.wanted()) continue;
    const Sender& s = *waiter.sender;
    if (auto check = identifier_->identifyWithoutHashing(s.pid, s.uid, s.pidfd.get(), nullptr,
                                                         s.procFolder.get())) {
      waiter.done(ofTheFile(std::move(*check), file.first, file.second));
    } else {
      still.push_back(std::move(waiter));
    }
  }
  {
    std::lock_guard lock(mutex_);
    auto entry = files_.find(file);
    auto& waiters = entry->second;
    waiters.insert(waiters.begin(), std::make_move_iterator(still.begin()),
                   std::make_move_iterator(still.end()));
    if (waiters.empty()) {
      files_.erase(entry);
      return;
    }
  }
  asio::post(pool_, [self = shared_from_this(), file] { self->hashFor(file); });
}

}  // namespace host::ipc

}  // namespace sensor_helper
