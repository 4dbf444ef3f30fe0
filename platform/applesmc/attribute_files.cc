/*
 * Reaches attribute files through plain POSIX descriptors. Every method opens or examines its path
 * afresh and closes what it opened before returning, so calls share no state. Failures become
 * absent or false results, and errno is not passed on. Interrupted reads and writes are repeated,
 * and short ones carry on from where they stopped.
 */
#include "platform/applesmc/attribute_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sensor_helper {

namespace applesmc {

namespace {

class PosixAttributeFiles : public AttributeFiles {
 public:
  std::optional<std::string> read(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    // One byte more than an attribute may hold: a file of 4097 bytes or more fills the buffer and
    // is refused below, while one of exactly 4096 still passes.
    std::string text(kMaxAttributeBytes + 1, '\0');
    std::size_t used = 0;
    bool failed = false;
    while (used < text.size()) {
      const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (failed || used > kMaxAttributeBytes) return std::nullopt;
    text.resize(used);
    return text;
  }

  bool write(const std::string& path, std::string_view text) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // An error may be reported only at close, so its result counts too. Empty text skips the loop
    // and just truncates the file.
    const bool closed = ::close(fd) == 0;
    return closed && done == text.size();
  }

  bool writable(const std::string& path) override {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // For root, access says yes whatever the mode bits, so the bits have to be checked first.
    if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
    return ::access(path.c_str(), W_OK) == 0;
  }

  std::optional<std::vector<std::string>> list(const std::string& path) override {
    // Opened as a descriptor first, as opendir would open it: on a machine
    // without the driver the one failed open is all the helper's start costs,
    // and the directory-stream code is reached only for a directory that is
    // there.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    // On success the stream owns the descriptor and closedir closes it; only after a failure must
    // it be closed here.
    DIR* directory = ::fdopendir(fd);
    if (directory == nullptr) {
      ::close(fd);
      return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (names.size() == kMaxEntries) break;
      names.emplace_back(name);
    }
    ::closedir(directory);
    return names;
  }
};

}  // namespace

std::unique_ptr<AttributeFiles> makePosixAttributeFiles() {
  return std::make_unique<PosixAttributeFiles>();
}

}  // namespace applesmc

}  // namespace sensor_helper
