// Caches that make a peer's code identity cost nothing after the first time:
//
// - DigestCache: executable digests keyed by the file's identity (device,
//   inode, size, modification and change times). Any change of these is a
//   different file and is hashed again. Files bigger than the bound are never
//   hashed: they count as unsigned.
// - RegistryCache: the signing registry, loaded again only when its file's
//   identity changes. Confirming that a load is still current may reuse a
//   stat made less than `confirmedFor` ago (0, the default: never), so that a
//   burst of requests costs one stat of the registry per that span: a change
//   of the file is then seen by every confirmation that starts at least
//   `confirmedFor` after it. current() always looks at the file.
//
// Both are thread-safe (a mutex each; hashing and loading happen outside it)
// and own what they cache. Absent means: not readable, too big, untrusted or
// malformed, which is unsigned code.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "platform/linux/codesign/signing_registry.h"

namespace host {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0, changedNanoseconds = 0;

  static FileIdentity of(const struct stat& info);
  // NOLINTNEXTLINE(modernize-use-nullptr): a defaulted <=> compares with a literal 0 of its own.
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

class DigestCache {
 public:
  // The most bytes of an executable that are hashed: 256 MiB.
  static constexpr std::int64_t kMaxHashedBytes = std::int64_t{256} << 20;
  static constexpr std::size_t kMaxEntries = 1024;

  explicit DigestCache(std::int64_t maxHashedBytes = kMaxHashedBytes)
      : maxHashedBytes_(maxHashedBytes) {}

  // The digest of the open regular file `fd`, whose identity is `identity`
  // (from fstat of that same descriptor); hashed at most once per identity.
  std::optional<std::string> digestOf(int fd, const FileIdentity& identity);

  // The digest cached for `identity`; absent when it was never hashed (or
  // was forgotten). Never hashes, never waits for a hashing under way.
  std::optional<std::string> cached(const FileIdentity& identity) const;

  // False for a file too big to be hashed: it counts as unsigned.
  bool hashable(const FileIdentity& identity) const { return identity.size <= maxHashedBytes_; }

  // How many files were hashed so far (for tests and figures).
  std::uint64_t hashed() const;

 private:
  const std::int64_t maxHashedBytes_;
  mutable std::mutex mutex_;
  std::map<FileIdentity, std::string> digests_;
  std::uint64_t hashed_ = 0;
};

class RegistryCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit RegistryCache(std::string path, std::chrono::nanoseconds confirmedFor = {},
                         Clock clock = {})
      : path_(std::move(path)), confirmedFor_(confirmedFor), clock_(std::move(clock)) {}

  // What was loaded for one identity of the file: the registry, or nothing
  // when it did not load (then nobody is signed).
  struct Loaded {
    std::optional<FileIdentity> file;  // none: the file is missing
    std::optional<SigningRegistry> registry;
    static constexpr std::int64_t kNever = INT64_MIN;
    // When a stat that found the file still this one began (the clock's
    // nanoseconds since its epoch), or kNever; read and written by any thread.
    mutable std::atomic<std::int64_t> confirmedAt{kNever};
  };

  // The registry as the file is now: loaded again only when the file's
  // identity changed. Never null. Always one stat at least.
  std::shared_ptr<const Loaded> current();

  // True when `loaded` still describes the file: one stat, or none when one
  // that began less than `confirmedFor` ago found it so.
  bool stillCurrent(const std::shared_ptr<const Loaded>& loaded) const;

  const std::string& path() const { return path_; }

 private:
  std::optional<FileIdentity> identityNow() const;
  std::int64_t clockNow() const;

  const std::string path_;
  const std::chrono::nanoseconds confirmedFor_;
  const Clock clock_;  // empty: the steady clock
  std::mutex mutex_;
  std::shared_ptr<const Loaded> loaded_;
};

}  // namespace host
