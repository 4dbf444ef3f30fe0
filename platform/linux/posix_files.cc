#include "platform/linux/posix_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace host {

namespace {

std::string describe(int error) { return std::strerror(error); }

// Removes the entry `name` of the open directory `parent`, never following a
// link. Returns 0 or an errno value.
int removeAt(int parent, const char* name) {
  struct stat info {};
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ::unlinkat(parent, name, 0) == 0 ? 0 : errno;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* directory = ::fdopendir(fd);
  if (!directory) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  int error = 0;
  while (error == 0) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (!entry) {
      error = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    error = removeAt(::dirfd(directory), entry->d_name);
    if (error == 0) ::rewinddir(directory);
  }
  ::closedir(directory);
  if (error != 0) return error;
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

class PosixFileManager final : public platform::FileManager {
 public:
  bool exists(const std::string& path) override {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
  }

  std::optional<std::string> remove(const std::string& root, const std::string& path) override {
    if (root.empty() || path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != '/') {
      return describe(EINVAL);
    }
    // Walk down from the root without following links.
    int parent = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return describe(errno);
    std::string rest = path.substr(root.size() + 1);
    std::size_t slash;
    while ((slash = rest.find('/')) != std::string::npos) {
      const std::string component = rest.substr(0, slash);
      rest.erase(0, slash + 1);
      if (component.empty()) continue;
      const int next =
          ::openat(parent, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int error = errno;
      ::close(parent);
      if (next < 0) return describe(error);
      parent = next;
    }
    const int error = rest.empty() || rest == "." || rest == ".." ? EINVAL
                                                                  : removeAt(parent, rest.c_str());
    ::close(parent);
    if (error != 0) return describe(error);
    return std::nullopt;
  }
};

class PosixTools final : public platform::Tools {
 public:
  void run(const std::string& path, const std::vector<std::string>& arguments) override {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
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
    const int started = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), env.data());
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
