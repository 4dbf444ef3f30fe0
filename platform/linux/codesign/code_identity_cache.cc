#include "platform/linux/codesign/code_identity_cache.h"

#include <cerrno>

#include "platform/linux/codesign/file_digest.h"

namespace host {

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

std::optional<std::string> DigestCache::digestOf(int fd, const FileIdentity& identity) {
  if (identity.size > maxHashedBytes_) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (auto it = digests_.find(identity); it != digests_.end()) return it->second;
  }
  // A file that grows while it is read is cut off at the bound too.
  auto digest = sha256OfDescriptor(fd, static_cast<std::uint64_t>(maxHashedBytes_));
  if (!digest) return std::nullopt;
  // The identity must still be the file's: one that changed during the read
  // may have been hashed half old, half new.
  struct stat after {};
  if (::fstat(fd, &after) != 0 || FileIdentity::of(after) != identity) return std::nullopt;
  std::lock_guard lock(mutex_);
  ++hashed_;
  if (digests_.size() >= kMaxEntries) digests_.clear();
  digests_.emplace(identity, *digest);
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
  const std::int64_t began = clockNow();
  const std::int64_t confirmed = loaded->confirmedAt.load(std::memory_order_relaxed);
  if (confirmedFor_.count() > 0 && confirmed != Loaded::kNever &&
      began - confirmed < confirmedFor_.count()) {
    return true;
  }
  if (identityNow() != loaded->file) return false;
  loaded->confirmedAt.store(began, std::memory_order_relaxed);
  return true;
}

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
