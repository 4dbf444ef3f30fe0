#include "platform/linux/ipc/owned_socket_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include "platform/linux/before_exit.h"

namespace sensor_helper {

namespace host {

namespace {

struct Remembered {
  std::mutex mutex;
  std::vector<OwnedSocketFile> files;
};

// Made once and never destroyed: the process may end on any thread while
// others still run.
Remembered& remembered() {
  static auto* list = new Remembered;
  return *list;
}

}  // namespace

std::optional<OwnedSocketFile> OwnedSocketFile::at(std::string path) {
  Descriptor file(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
    return std::nullopt;
  }
  return OwnedSocketFile(std::move(path), std::move(file));
}

bool OwnedSocketFile::removeIfUnchanged() const {
  // The directory is the user's own and writable by no one else (see
  // service_socket.h): only a process of this user can swap the file between
  // this look and the unlink.
  struct stat mine {
  }, there{};
  if (::fstat(file_.get(), &mine) != 0 || ::lstat(path_.c_str(), &there) != 0 ||
      there.st_dev != mine.st_dev || there.st_ino != mine.st_ino) {
    return false;
  }
  return ::unlink(path_.c_str()) == 0;
}

void removeAtExit(OwnedSocketFile file) {
  // The service's socket file goes with the process that made it.
  static const bool hooked = runBeforeExit(&removeOwnedSocketFiles);
  (void)hooked;
  auto& list = remembered();
  const std::lock_guard lock(list.mutex);
  list.files.push_back(std::move(file));
}

void removeOwnedSocketFiles() {
  auto& list = remembered();
  std::vector<OwnedSocketFile> files;
  {
    const std::lock_guard lock(list.mutex);
    files.swap(list.files);
  }
  for (const auto& file : files) file.removeIfUnchanged();
}

}  // namespace host

}  // namespace sensor_helper
