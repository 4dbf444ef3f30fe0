#include "platform/linux/posix_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/linux/descriptor.h"

extern char** environ;

namespace host {

namespace {

// Where an entry lives: its device and, where the kernel tells, its mount (a
// bind mount of the same file system shares the device but not the mount).
struct Place {
  dev_t device = 0;
  std::optional<std::uint64_t> mount;

  bool sameAs(const Place& other) const {
    return device == other.device && (!mount || !other.mount || *mount == *other.mount);
  }
};

struct Entry {
  Place place;
  bool directory = false;
};

// Looks at `name` in `directory` (or at `directory` itself for an empty
// name) without following a link. Absent with errno set on failure.
std::optional<Entry> look(int directory, const char* name) {
  struct statx info {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
  if (::statx(directory, name, flags, STATX_TYPE | STATX_MNT_ID, &info) != 0) return std::nullopt;
  Entry entry;
  entry.place.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  if (info.stx_mask & STATX_MNT_ID) entry.place.mount = info.stx_mnt_id;
  entry.directory = S_ISDIR(info.stx_mode);
  return entry;
}

std::string failure(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

// The names in an open directory, "." and ".." left out.
std::optional<std::vector<std::string>> namesIn(int directory, std::string& error,
                                                const std::string& path) {
  Descriptor copy(::dup(directory));
  if (!copy) {
    error = failure(path, errno);
    return std::nullopt;
  }
  DIR* stream = ::fdopendir(copy.get());
  if (!stream) {
    error = failure(path, errno);
    return std::nullopt;
  }
  copy.release();
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) break;
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  const int readError = errno;
  ::closedir(stream);
  if (readError != 0) {
    error = failure(path, readError);
    return std::nullopt;
  }
  return names;
}

// Walks the entry `name` of the open directory `parent` (shown as `path`)
// without following a link, and everything inside it, requiring all of it to
// be at `home`. With `removing`, removes it too, innermost first. Returns the
// error that stopped the walk, if any.
std::optional<std::string> walk(int parent, const std::string& name, const std::string& path,
                                const Place& home, bool removing) {
  const std::optional<Entry> entry = look(parent, name.c_str());
  if (!entry) return failure(path, errno);
  if (!entry->place.sameAs(home)) return path + ": on another file system; nothing removed";
  if (!entry->directory) {
    if (removing && ::unlinkat(parent, name.c_str(), 0) != 0) return failure(path, errno);
    return std::nullopt;
  }
  const Descriptor directory(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return failure(path, errno);
  // What was opened is what was looked at, not something put in its place.
  const std::optional<Entry> opened = look(directory.get(), "");
  if (!opened) return failure(path, errno);
  if (!opened->place.sameAs(home)) return path + ": on another file system; nothing removed";
  std::string error;
  const auto names = namesIn(directory.get(), error, path);
  if (!names) return error;
  const std::string prefix = path + "/";
  for (const std::string& inner : *names) {
    if (auto stopped = walk(directory.get(), inner, prefix + inner, home, removing)) {
      return stopped;
    }
  }
  if (removing && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return failure(path, errno);
  return std::nullopt;
}

// Splits an absolute path into the directory holding its last component and
// that component; absent for a path that is not absolute, names the root, or
// holds an empty, "." or ".." component.
std::optional<std::pair<std::string, std::string>> split(const std::string& path) {
  if (path.size() < 2 || path.front() != '/') return std::nullopt;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        std::string_view(path).substr(start, slash == std::string::npos ? slash : slash - start);
    if (component.empty() || component == "." || component == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::size_t last = path.rfind('/');
  return std::pair{last == 0 ? std::string("/") : path.substr(0, last), path.substr(last + 1)};
}

class PosixFileManager final : public platform::FileManager {
 public:
  bool exists(const std::string& path) override {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
  }

  std::optional<std::string> remove(const std::string& path) override {
    const auto parts = split(path);
    if (!parts) return path + ": refused: not an absolute path without empty, . or .. components";
    const auto& [parentPath, name] = *parts;
    // The directories leading to the entry are the user's own and followed.
    const Descriptor parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return failure(parentPath, errno);
    const std::optional<Entry> holder = look(parent.get(), "");
    if (!holder) return failure(parentPath, errno);
    // Look everywhere first, so that a mount found deep inside leaves the
    // whole location as it was; then remove, still looking.
    if (auto error = walk(parent.get(), name, path, holder->place, /*removing=*/false))
      return error;
    return walk(parent.get(), name, path, holder->place, /*removing=*/true);
  }
};

class PosixTools final : public platform::Tools {
 public:
  void run(const std::string& path, const std::vector<std::string>& arguments) override {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e) {
      if (std::strncmp(*e, "LISTEN_", 7) != 0) env.push_back(*e);
    }
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int started =
        ::posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return;  // passed over, as the tool's result is
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
};

}  // namespace

std::unique_ptr<platform::FileManager> makePosixFileManager() {
  return std::make_unique<PosixFileManager>();
}

std::unique_ptr<platform::Tools> makePosixTools() { return std::make_unique<PosixTools>(); }

}  // namespace host
