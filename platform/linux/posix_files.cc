#include "platform/linux/posix_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/linux/descriptor.h"
#include "platform/linux/tree_removal.h"

extern char** environ;

namespace sensor_helper {

namespace host {

namespace {

std::string failure(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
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

  std::optional<std::string> checkRemovable(const std::string& path) override {
    return walk(path, TreeWalk::check);
  }

  std::optional<std::string> remove(const std::string& path) override {
    // Look everywhere first, so that what would stop the removal deep inside
    // leaves the whole location as it was; then remove, still looking.
    if (auto error = walk(path, TreeWalk::check)) return *error + "; nothing removed";
    if (auto error = walk(path, TreeWalk::remove)) return *error + "; removed in part";
    return std::nullopt;
  }

 private:
  static std::optional<std::string> walk(const std::string& path, TreeWalk mode) {
    const auto parts = split(path);
    if (!parts) return path + ": refused: not an absolute path without empty, . or .. components";
    const auto& [parentPath, name] = *parts;
    // The directories leading to the entry are the user's own and followed.
    const Descriptor parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return failure(parentPath, errno);
    const std::optional<Place> holder = placeOf(parent.get());
    if (!holder) return failure(parentPath, errno);
    if (mode == TreeWalk::check) {
      if (auto error = checkHolder(parent.get(), parentPath)) return error;
    }
    return walkTree(parent.get(), name, path, *holder, mode);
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

}  // namespace sensor_helper
