// Caches that make a peer's code identity cost nothing after the first time:
//
// - DigestCache: executable digests keyed by the file's identity (device,
//   inode, size, modification and change times). Any change of these is a
//   different file and is hashed again. Files bigger than the bound are never
//   hashed: they count as unsigned. One file identity is hashed by one thread
//   at a time, and every caller waiting for it shares that hashing. While a
//   file (device and inode) is hashed, and after a hashing of it that took d
//   for a rest of kRestFactor x d (at least kMinRest), another identity of
//   the same file is not hashed: a file whose identity keeps changing gets at
//   most a quarter of one thread's time, and a caller that needs it hashed
//   during its rest gets no digest. Hashing the same identity again
//   (kSinceMark) does not rest.
// - RegistryCache: the signing registry, loaded again only when its file's
//   identity changes. Confirming that a load is still current may reuse a
//   stat made less than `confirmedFor` ago (0, the default: never), so that a
//   burst of requests costs one stat of the registry per that span: a change
//   of the file is then seen by every confirmation that starts at least
//   `confirmedFor` after it. current() always looks at the file.
//
// Both are thread-safe (a mutex each; hashing and loading happen outside it)
// and own what they cache. Absent means: not readable, too big, resting,
// untrusted or malformed, which is unsigned code.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "platform/linux/codesign/signing_registry.h"

namespace sensor_helper {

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
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The most bytes of an executable that are hashed: 256 MiB.
  static constexpr std::int64_t kMaxHashedBytes = std::int64_t{256} << 20;
  static constexpr std::size_t kMaxEntries = 1024;
  // The rest after a hashing of a file, as a multiple of how long it took,
  // and at least kMinRest.
  static constexpr int kRestFactor = 3;
  static constexpr std::chrono::milliseconds kMinRest{10};

  // `clock` measures hashings and rests (empty: the steady clock).
  explicit DigestCache(std::int64_t maxHashedBytes = kMaxHashedBytes, Clock clock = {})
      : maxHashedBytes_(maxHashedBytes), clock_(std::move(clock)) {}

  // How a digest may be reused.
  enum class Reuse {
    kCached,  // kept for every later caller (the file system's rule allows it)
    // Only for callers whose process ran the file before the hashing began
    // (see mark()); never kept.
    kSinceMark,
  };

  // A point in the order of hashings, taken after a process was seen running
  // a file: a hashing that begins after it read the bytes that process runs
  // (the kernel refuses writes to a file that a process runs).
  std::uint64_t mark() const;

  // The digest of the open regular file `fd`, whose identity is `identity`
  // (from fstat of that same descriptor). With kCached, hashed at most once
  // per identity; with kSinceMark, a hashing that began after `since` is
  // shared, an earlier one is waited for and not used. Absent when the file
  // is too big, changed while it was read, or is resting.
  std::optional<std::string> digestOf(int fd, const FileIdentity& identity,
                                      Reuse reuse = Reuse::kCached, std::uint64_t since = 0);

  // The digest cached for `identity`; absent when it was never hashed (or
  // was forgotten). Never hashes, never waits for a hashing under way.
  std::optional<std::string> cached(const FileIdentity& identity) const;

  // False for a file too big to be hashed: it counts as unsigned.
  bool hashable(const FileIdentity& identity) const { return identity.size <= maxHashedBytes_; }

  // How many hashings ran so far, how many callers waited for one that another
  // caller began, and how many were refused for a rest (for tests and
  // figures).
  std::uint64_t hashed() const;
  std::uint64_t waited() const;
  std::uint64_t rested() const;

 private:
  // One hashing under way, shared by whoever waits for it.
  struct Hashing {
    std::uint64_t number = 0;  // its place in the order of mark()
    bool done = false;
    std::optional<std::string> digest;
  };
  using Inode = std::pair<std::uint64_t, std::uint64_t>;

  std::chrono::steady_clock::time_point now() const;
  std::optional<std::string> hash(int fd, const FileIdentity& identity,
                                  std::unique_lock<std::mutex>& lock, Reuse reuse);

  const std::int64_t maxHashedBytes_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::condition_variable hashingEnded_;
  std::map<FileIdentity, std::string> digests_;
  std::map<FileIdentity, std::shared_ptr<Hashing>> underWay_;
  // The identity of each file hashed last, and until when another one rests.
  std::map<Inode, std::pair<FileIdentity, std::chrono::steady_clock::time_point>> restUntil_;
  std::uint64_t begun_ = 0;
  std::uint64_t hashed_ = 0;
  std::uint64_t waited_ = 0;
  std::uint64_t rested_ = 0;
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

}  // namespace sensor_helper
