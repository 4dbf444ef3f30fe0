#include "platform/linux/codesign/mapped_code.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "platform/linux/descriptor.h"

namespace sensor_helper {

namespace host {

namespace {

// Reads the number in `base` at the front of `text` and drops it; false when
// there is none.
bool take(std::string_view& text, std::uint64_t& value, int base) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

bool skip(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// Where stat() reports another device than the maps line for the same file:
// overlay (the maps line names the file of the layer beneath) and btrfs (stat
// names the subvolume).
bool deviceDiffersFromMaps(std::int64_t type) {
  return type == OVERLAYFS_SUPER_MAGIC || type == static_cast<std::int64_t>(BTRFS_SUPER_MAGIC);
}

// True when `entry` maps the file `info` (on a file system of type `type`).
bool maps(const MapsEntry& entry, const struct stat& info, std::int64_t type) {
  if (entry.inode != info.st_ino) return false;
  return entry.device == info.st_dev || deviceDiffersFromMaps(type);
}

// The file systems and the files this check has found: what one check has
// vetted is not opened again for another mapping of it.
class Vetted {
 public:
  bool contains(std::uint64_t device, std::uint64_t inode) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (files_[i].device == device && files_[i].inode == inode) return true;
    }
    return false;
  }
  void add(std::uint64_t device, std::uint64_t inode) {
    if (count_ < files_.size()) files_[count_++] = {device, inode};
  }

 private:
  struct File {
    std::uint64_t device, inode;
  };
  std::array<File, 64> files_{};
  std::size_t count_ = 0;
};

// The file at the path `entry` names, opened O_PATH (neither read nor run)
// without following a link in its place: -1 when there is none.
int openMappedPath(const MapsEntry& entry) {
  char path[PATH_MAX];
  if (entry.path.empty() || entry.path.front() != '/' || entry.path.size() >= sizeof path) {
    return -1;
  }
  std::memcpy(path, entry.path.data(), entry.path.size());
  path[entry.path.size()] = '\0';
  return ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// True when `entry` maps the executable `exe` (on a file system of type
// `type`). Where the maps line's device is not stat's, the same inode number
// is not enough: another subvolume or layer can hold a file of that number.
// Then the file at the mapped path must be the executable itself.
bool mapsExecutable(const MapsEntry& entry, const struct stat& exe, std::int64_t type) {
  if (entry.inode != exe.st_ino) return false;
  if (entry.device == exe.st_dev) return true;
  if (!deviceDiffersFromMaps(type)) return false;
  const Descriptor file(openMappedPath(entry));
  struct stat info {};
  return file.valid() && ::fstat(file.get(), &info) == 0 && info.st_dev == exe.st_dev &&
         info.st_ino == exe.st_ino;
}

// True when the file `entry` maps, found at its path, is one the user cannot
// write, on a file system whose bytes the kernel reads itself.
bool trustedFile(const MapsEntry& entry, uid_t user) {
  const Descriptor file(openMappedPath(entry));
  struct stat info {};
  struct statfs fileSystem {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || ::fstatfs(file.get(), &fileSystem) != 0) {
    return false;
  }
  const auto type = static_cast<std::int64_t>(fileSystem.f_type);
  return type != FUSE_SUPER_MAGIC && maps(entry, info, type) && userCannotWrite(info, user);
}

// True when no page of [start, end) that `pagemap` describes is anonymous
// (present or swapped without the file bit); `budget` counts the entries
// still allowed.
bool noPrivateCopies(int pagemap, std::uint64_t start, std::uint64_t end, std::size_t& budget) {
  static const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::uint64_t kPresent = std::uint64_t{1} << 63;
  constexpr std::uint64_t kSwapped = std::uint64_t{1} << 62;
  constexpr std::uint64_t kFileOrSharedAnonymous = std::uint64_t{1} << 61;
  const std::uint64_t pages = (end - start) / pageSize;
  if (pages > budget) return false;
  budget -= pages;
  std::array<std::uint64_t, 512> entries{};
  for (std::uint64_t done = 0; done < pages;) {
    const std::uint64_t want = std::min<std::uint64_t>(entries.size(), pages - done);
    const auto offset = static_cast<off_t>((start / pageSize + done) * sizeof(std::uint64_t));
    const ssize_t n = ::pread(pagemap, entries.data(), want * sizeof(std::uint64_t), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || n % static_cast<ssize_t>(sizeof(std::uint64_t)) != 0) return false;
    const auto got = static_cast<std::size_t>(n) / sizeof(std::uint64_t);
    for (std::size_t i = 0; i < got; ++i) {
      if ((entries[i] & (kPresent | kSwapped)) != 0 && (entries[i] & kFileOrSharedAnonymous) == 0) {
        return false;
      }
    }
    done += got;
  }
  return true;
}

// Reads all of `fd` into `text`; false past `limit` bytes or on an error.
bool readAll(int fd, std::string& text, std::size_t limit) {
  text.resize(std::min<std::size_t>(limit + 1, std::size_t{64} * 1024));
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      if (text.size() > limit) return false;
      text.resize(std::min(limit + 1, text.size() * 2));
    }
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return false;
  text.resize(used);
  return true;
}

}  // namespace

std::optional<MapsEntry> MapsEntry::parse(std::string_view line) {
  MapsEntry entry;
  std::uint64_t offset = 0, major = 0, minor = 0;
  if (!take(line, entry.start, 16) || !skip(line, '-') || !take(line, entry.end, 16) ||
      !skip(line, ' ') || line.size() < 5 || line[4] != ' ' || entry.end < entry.start) {
    return std::nullopt;
  }
  entry.executable = line[2] == 'x';
  entry.shared = line[3] == 's';
  line.remove_prefix(5);
  if (!take(line, offset, 16) || !skip(line, ' ') || !take(line, major, 16) || !skip(line, ':') ||
      !take(line, minor, 16) || !skip(line, ' ') || !take(line, entry.inode, 10)) {
    return std::nullopt;
  }
  constexpr std::uint64_t kMaxNumber = 0xffffffff;
  if (major > kMaxNumber || minor > kMaxNumber) return std::nullopt;
  entry.device = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
  if (!line.empty() && line.front() != ' ') return std::nullopt;
  const auto path = line.find_first_not_of(' ');
  if (path != std::string_view::npos) entry.path = line.substr(path);
  return entry;
}

bool userCannotWrite(const struct stat& info, uid_t user) {
  if (!S_ISREG(info.st_mode) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return info.st_uid == 0 || info.st_uid != user;
}

bool runsOnlyTrustedCode(int procFolder, int executable, uid_t user) {
  struct stat exe {};
  struct statfs exeFileSystem {};
  if (::fstat(executable, &exe) != 0 || ::fstatfs(executable, &exeFileSystem) != 0) return false;
  return runsOnlyTrustedCode(procFolder, exe, static_cast<std::int64_t>(exeFileSystem.f_type),
                             user);
}

namespace {

// One check of a process's executable mappings, fed one mapping at a time in
// address order; the descriptors it opens are its own.
class MappedCodeCheck {
 public:
  MappedCodeCheck(int procFolder, const struct stat& exe, std::int64_t exeType, uid_t user)
      : procFolder_(procFolder), exe_(exe), exeType_(exeType), user_(user) {}

  // False when the executable mapping `entry` refuses the process.
  bool admits(const MapsEntry& entry) {
    if (entry.path == "[vdso]" || entry.path == "[vsyscall]") return true;
    if (entry.inode == 0) return false;  // anonymous, shared memory or a special mapping
    if (mapsExecutable(entry, exe_, exeType_)) {
      exeMapped_ = true;
    } else if (!vetted_.contains(entry.device, entry.inode)) {
      if (!trustedFile(entry, user_)) return false;
      vetted_.add(entry.device, entry.inode);
    }
    if (entry.shared) return true;  // written through, to a file the user cannot write
    if (!pagemap_.valid()) {
      pagemap_.reset(::openat(procFolder_, "pagemap", O_RDONLY | O_CLOEXEC));
      if (!pagemap_.valid()) return false;
    }
    return noPrivateCopies(pagemap_.get(), entry.start, entry.end, pagemapBudget_);
  }

  // Whether one of the mappings admitted was the executable.
  bool exeMapped() const { return exeMapped_; }

 private:
  const int procFolder_;
  const struct stat& exe_;
  const std::int64_t exeType_;
  const uid_t user_;
  Descriptor pagemap_;
  Vetted vetted_;
  std::size_t pagemapBudget_ = MappedCodeLimits::kMaxPagemapEntries;
  bool exeMapped_ = false;
};

// The kernel's query of a maps file (PROCMAP_QUERY, Linux 6.11 on): the
// mapping at or after an address that has the asked permissions, with what a
// maps line says of it. The layout is the kernel's; one on every architecture.
struct MapsQuery {
  std::uint64_t size, flags, address;
  std::uint64_t start, end, mappingFlags, pageSize, offset, inode;
  std::uint32_t deviceMajor, deviceMinor, nameSize, buildIdSize;
  std::uint64_t nameAddress, buildIdAddress;
};
static_assert(sizeof(MapsQuery) == 104);
constexpr unsigned long kMapsQuery = _IOWR('f', 17, MapsQuery);
constexpr std::uint64_t kQueryExecutable = 0x04;
constexpr std::uint64_t kQueryShared = 0x08;
constexpr std::uint64_t kQueryCoveringOrNext = 0x10;

enum class Queried {
  kDone,        // every executable mapping was given to the check, which admitted each
  kRefused,     // the check refused one, or the query failed on the way
  kUnanswered,  // the kernel answered no query: nothing was given to the check
};

// Gives every executable mapping of the maps file `maps` to `check`, in
// address order, as the kernel's query answers them.
Queried queryExecutableMappings(int maps, MappedCodeCheck& check) {
  char name[PATH_MAX];
  std::uint64_t address = 0;
  std::size_t mappings = 0;
  for (;;) {
    MapsQuery query{};
    query.size = sizeof query;
    query.flags = kQueryExecutable | kQueryCoveringOrNext;
    query.address = address;
    query.nameSize = sizeof name;
    query.nameAddress = reinterpret_cast<std::uintptr_t>(name);
    if (::ioctl(maps, kMapsQuery, &query) != 0) {
      if (errno == EINTR) continue;
      if (errno == ENOENT) return Queried::kDone;  // no executable mapping from `address` on
      // A first query that fails (a kernel without it, or one that refuses
      // it) leaves the reading to the text, which checks the same; a later
      // one refuses.
      return mappings == 0 ? Queried::kUnanswered : Queried::kRefused;
    }
    if (++mappings > MappedCodeLimits::kMaxMappings) return Queried::kRefused;
    // What the mapping's maps line would say; the name's size counts its NUL.
    if (query.end <= query.start || query.end <= address || query.nameSize > sizeof name ||
        (query.mappingFlags & kQueryExecutable) == 0) {
      return Queried::kRefused;
    }
    MapsEntry entry;
    entry.start = query.start;
    entry.end = query.end;
    entry.executable = true;
    entry.shared = (query.mappingFlags & kQueryShared) != 0;
    entry.device = makedev(query.deviceMajor, query.deviceMinor);
    entry.inode = query.inode;
    if (query.nameSize > 0) entry.path = std::string_view(name, query.nameSize - 1);
    if (!check.admits(entry)) return Queried::kRefused;
    address = query.end;
  }
}

}  // namespace

bool runsOnlyTrustedCode(int procFolder, const struct stat& exe, std::int64_t exeType, uid_t user,
                         MapsReading reading) {
  const Descriptor mapsFile(::openat(procFolder, "maps", O_RDONLY | O_CLOEXEC));
  if (!mapsFile.valid()) return false;
  if (reading == MapsReading::kQueryWhereAnswered) {
    MappedCodeCheck check(procFolder, exe, exeType, user);
    switch (queryExecutableMappings(mapsFile.get(), check)) {
      case Queried::kDone:
        return check.exeMapped();
      case Queried::kRefused:
        return false;
      case Queried::kUnanswered:
        break;
    }
  }
  // One buffer per thread, kept: no allocation once it has grown.
  thread_local std::string text;
  if (!readAll(mapsFile.get(), text, MappedCodeLimits::kMaxMapsBytes)) return false;
  MappedCodeCheck check(procFolder, exe, exeType, user);
  std::size_t mappings = 0;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (++mappings > MappedCodeLimits::kMaxMappings) return false;
    const auto entry = MapsEntry::parse(line);
    if (!entry) return false;
    if (entry->executable && !check.admits(*entry)) return false;
  }
  return check.exeMapped();
}

}  // namespace host

}  // namespace sensor_helper
