/*
 * Hashes executables and loads the signing registry, reusing earlier results for as long as the
 * file's stat identity stays the same. A digest request tries the kept digests, then a hashing
 * under way, then the file's rest, and only then reads the file. The mutex guards the maps and
 * counters and is dropped during slow reads, so the identity is checked again after each read
 * before the result is kept.
 */
#include "platform/linux/codesign/code_identity_cache.h"

#include <algorithm>
#include <cerrno>

#include "platform/linux/codesign/file_digest.h"

namespace sensor_helper {

namespace host {

// The change time is included because a program can set the modification time back, but not the
// change time.
FileIdentity FileIdentity::of(const struct stat& info) {
  FileIdentity identity;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  identity.modifiedSeconds = info.st_mtim.tv_sec;
  identity.modifiedNanoseconds = info.st_mtim.tv_nsec;
  identity.changedSeconds = info.st_ctim.tv_sec;
  identity.changedNanoseconds = info.st_ctim.tv_nsec;
  return identity;
}

std::chrono::steady_clock::time_point DigestCache::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::uint64_t DigestCache::mark() const {
  std::lock_guard lock(mutex_);
  return begun_;
}

// The loop matters for kSinceMark: with `since` 5, a hashing numbered 5 is waited for and passed
// over, and the maps are searched again, while one numbered 6 is shared.
std::optional<std::string> DigestCache::digestOf(int fd, const FileIdentity& identity, Reuse reuse,
                                                 std::uint64_t since) {
  if (!hashable(identity)) return std::nullopt;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (reuse == Reuse::kCached) {
      if (auto it = digests_.find(identity); it != digests_.end()) return it->second;
    }
    const auto it = underWay_.find(identity);
    if (it == underWay_.end()) break;
    // The copied pointer keeps the record alive after hash() erases it from underWay_.
    const std::shared_ptr<Hashing> hashing = it->second;
    ++waited_;
    hashingEnded_.wait(lock, [&] { return hashing->done; });
    if (reuse == Reuse::kCached || hashing->number > since) return hashing->digest;
  }
  const Inode inode{identity.device, identity.inode};
  if (const auto rest = restUntil_.find(inode);
      rest != restUntil_.end() && rest->second.first != identity && now() < rest->second.second) {
    ++rested_;
    return std::nullopt;
  }
  return hash(fd, identity, lock, reuse);
}

// Entered and left with `lock` held. The record is entered in underWay_ before the lock is
// dropped, so later callers with this identity wait instead of reading the file too.
std::optional<std::string> DigestCache::hash(int fd, const FileIdentity& identity,
                                             std::unique_lock<std::mutex>& lock, Reuse reuse) {
  auto hashing = std::make_shared<Hashing>();
  hashing->number = ++begun_;
  underWay_.emplace(identity, hashing);
  // Other identities of the file rest while this one is hashed, too.
  restUntil_[{identity.device, identity.inode}] = {identity,
                                                   std::chrono::steady_clock::time_point::max()};
  lock.unlock();
  const auto began = now();
  // A file that grows while it is read is cut off at the bound too.
  auto digest = sha256OfDescriptor(fd, static_cast<std::uint64_t>(maxHashedBytes_));
  // The identity must still be the file's: one that changed during the read
  // may have been hashed half old, half new.
  struct stat after {};
  if (digest && (::fstat(fd, &after) != 0 || FileIdentity::of(after) != identity)) {
    digest.reset();
  }
  const auto ended = now();
  lock.lock();
  hashing->digest = digest;
  hashing->done = true;
  underWay_.erase(identity);
  ++hashed_;
  // Entries whose rest is over go first; the whole map is cleared only if that does not make room.
  if (restUntil_.size() >= kMaxEntries) {
    std::erase_if(restUntil_, [&](const auto& entry) { return entry.second.second <= ended; });
    if (restUntil_.size() >= kMaxEntries) restUntil_.clear();
  }
  // A hashing of 20 ms gives a rest of 60 ms; one of 2 ms would give 6 ms and is raised to 10. A
  // failed hashing sets a rest too.
  restUntil_[{identity.device, identity.inode}] = {
      identity, ended + std::max<std::chrono::steady_clock::duration>(
                            kMinRest, kRestFactor * (ended - began))};
  if (digest && reuse == Reuse::kCached) {
    if (digests_.size() >= kMaxEntries) digests_.clear();
    digests_.emplace(identity, *digest);
  }
  // One condition variable serves all hashings, so everyone is woken and each waiter checks its
  // own record's `done`.
  hashingEnded_.notify_all();
  return digest;
}

std::optional<std::string> DigestCache::cached(const FileIdentity& identity) const {
  std::lock_guard lock(mutex_);
  if (auto it = digests_.find(identity); it != digests_.end()) return it->second;
  return std::nullopt;
}

std::uint64_t DigestCache::hashed() const {
  std::lock_guard lock(mutex_);
  return hashed_;
}

std::uint64_t DigestCache::waited() const {
  std::lock_guard lock(mutex_);
  return waited_;
}

std::uint64_t DigestCache::rested() const {
  std::lock_guard lock(mutex_);
  return rested_;
}

std::optional<FileIdentity> RegistryCache::identityNow() const {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity::of(info);
}

std::int64_t RegistryCache::clockNow() const {
  const auto time = clock_ ? clock_() : std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

bool RegistryCache::stillCurrent(const std::shared_ptr<const Loaded>& loaded) const {
  if (!loaded) return false;
  // Read before the stat, so the confirmation's age counts from before the file was looked at.
  const std::int64_t began = clockNow();
  const std::int64_t confirmed = loaded->confirmedAt.load(std::memory_order_relaxed);
  // kNever is ruled out before the subtraction, which would overflow with INT64_MIN.
  if (confirmedFor_.count() > 0 && confirmed != Loaded::kNever &&
      began - confirmed < confirmedFor_.count()) {
    return true;
  }
  // Two empty identities are equal, so a load made while the file was missing stays current until
  // the file appears.
  if (identityNow() != loaded->file) return false;
  loaded->confirmedAt.store(began, std::memory_order_relaxed);
  return true;
}

// The lock is not held while loading, so two threads may load at once; the last to finish is the
// one kept.
std::shared_ptr<const RegistryCache::Loaded> RegistryCache::current() {
  const std::int64_t began = clockNow();
  const auto now = identityNow();
  {
    std::lock_guard lock(mutex_);
    if (loaded_ && loaded_->file == now) {
      loaded_->confirmedAt.store(began, std::memory_order_relaxed);
      return loaded_;
    }
  }
  auto fresh = std::make_shared<Loaded>();
  fresh->file = now;
  fresh->confirmedAt.store(began, std::memory_order_relaxed);
  fresh->registry = SigningRegistry::load(path_, nullptr);
  // A file replaced while it was read is loaded again next time; a file that
  // does not load stays unloadable (nobody signed) until it changes.
  if (identityNow() != now) return std::make_shared<Loaded>();
  std::lock_guard lock(mutex_);
  loaded_ = fresh;
  return fresh;
}

}  // namespace host

}  // namespace sensor_helper
