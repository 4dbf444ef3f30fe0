#include "platform/linux/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/linux/descriptor.h"

namespace sensor_helper {

namespace host {

namespace {

struct Entry {
  Place place;
  bool directory = false;
  bool unchangeable = false;  // immutable or append-only
  dev_t device = 0;
  ino_t inode = 0;
};

// Looks at `name` in `directory` (or at `directory` itself for an empty
// name) without following a link. Absent with errno set on failure.
std::optional<Entry> look(int directory, const char* name) {
  struct statx info {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
  if (::statx(directory, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &info) != 0) {
    return std::nullopt;
  }
  Entry entry;
  entry.place.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  if (info.stx_mask & STATX_MNT_ID) entry.place.mount = info.stx_mnt_id;
  entry.directory = S_ISDIR(info.stx_mode);
  constexpr std::uint64_t kUnchangeable = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  entry.unchangeable = (info.stx_attributes & info.stx_attributes_mask & kUnchangeable) != 0;
  entry.device = entry.place.device;
  entry.inode = info.stx_ino;
  return entry;
}

// The names in an open directory, "." and ".." left out; absent (errno set)
// on failure. The descriptor is duplicated for the stream and closed with it.
std::optional<std::vector<std::string>> namesIn(int directory) {
  Descriptor copy(::dup(directory));
  if (!copy) return std::nullopt;
  DIR* stream = ::fdopendir(copy.get());
  if (!stream) return std::nullopt;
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
    errno = readError;
    return std::nullopt;
  }
  return names;
}

// One directory on the way down: its name in its parent, what it is, and the
// names inside it still to visit.
struct Frame {
  std::string name;
  dev_t device;
  ino_t inode;
  std::vector<std::string> names;
  std::size_t next = 0;
};

class Walk {
 public:
  Walk(int parent, const std::string& path, const Place& home, TreeWalk mode)
      : parent_(parent), path_(path), home_(home), mode_(mode) {}

  std::optional<std::string> run(const std::string& name) {
    if (auto stopped = visit(parent_, name, /*top=*/true)) return stopped;
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      if (top.next < top.names.size()) {
        const std::string child = top.names[top.next++];
        if (auto stopped = visit(current_.get(), child, /*top=*/false)) return stopped;
        continue;
      }
      if (auto stopped = climb()) return stopped;
    }
    return std::nullopt;
  }

 private:
  // The path of `name` inside the directory the walk is in (the entry itself
  // for the top).
  std::string pathOf(const std::string& name, bool top) const {
    if (top) return path_;
    std::string path = path_;
    for (std::size_t i = 1; i < frames_.size(); ++i) path += "/" + frames_[i].name;
    return path + "/" + name;
  }

  std::string failure(const std::string& name, bool top, int error) const {
    return pathOf(name, top) + ": " + std::strerror(error);
  }

  // Looks at one entry: removes it when it is not a directory (removing),
  // else goes down into it.
  std::optional<std::string> visit(int directory, const std::string& name, bool top) {
    const std::optional<Entry> entry = look(directory, name.c_str());
    if (!entry) return failure(name, top, errno);
    if (!entry->place.sameAs(home_)) return pathOf(name, top) + ": on another file system";
    if (mode_ == TreeWalk::check) {
      if (entry->unchangeable) return pathOf(name, top) + ": immutable or append-only";
      // Its entries can be removed only from a directory we may write.
      if (entry->directory && ::faccessat(directory, name.c_str(), W_OK | X_OK,
                                          AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        return failure(name, top, errno);
      }
    }
    if (!entry->directory) {
      if (mode_ == TreeWalk::remove && ::unlinkat(directory, name.c_str(), 0) != 0) {
        return failure(name, top, errno);
      }
      return std::nullopt;
    }
    Descriptor opened(
        ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) return failure(name, top, errno);
    // What was opened is what was looked at, not something put in its place.
    const std::optional<Entry> inside = look(opened.get(), "");
    if (!inside) return failure(name, top, errno);
    if (inside->device != entry->device || inside->inode != entry->inode) {
      return pathOf(name, top) + ": replaced while it was looked at";
    }
    auto names = namesIn(opened.get());
    if (!names) return failure(name, top, errno);
    current_ = std::move(opened);
    frames_.push_back(Frame{name, inside->device, inside->inode, std::move(*names)});
    return std::nullopt;
  }

  // Leaves the directory the walk is in (removing it, when removing) and
  // returns to the one above, checking that ".." leads back to it.
  std::optional<std::string> climb() {
    const Frame done = std::move(frames_.back());
    frames_.pop_back();
    int above = parent_;
    if (!frames_.empty()) {
      Descriptor up(::openat(current_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!up) return failure(done.name, frames_.empty(), errno);
      const std::optional<Entry> reached = look(up.get(), "");
      if (!reached || reached->device != frames_.back().device ||
          reached->inode != frames_.back().inode) {
        return pathOf(done.name, false) + ": moved while it was being removed";
      }
      current_ = std::move(up);
      above = current_.get();
    } else {
      current_.reset();
    }
    if (mode_ == TreeWalk::remove && ::unlinkat(above, done.name.c_str(), AT_REMOVEDIR) != 0) {
      return failure(done.name, frames_.empty(), errno);
    }
    return std::nullopt;
  }

  int parent_;
  const std::string& path_;
  const Place& home_;
  TreeWalk mode_;
  Descriptor current_;         // the directory the walk is in
  std::vector<Frame> frames_;  // from the entry down to the directory the walk is in
};

}  // namespace

std::optional<Place> placeOf(int directory) {
  const std::optional<Entry> entry = look(directory, "");
  if (!entry) return std::nullopt;
  return entry->place;
}

std::optional<std::string> checkHolder(int directory, const std::string& path) {
  const std::optional<Entry> entry = look(directory, "");
  if (!entry) return path + ": " + std::strerror(errno);
  if (entry->unchangeable) return path + ": immutable or append-only";
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return path + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

std::optional<std::string> walkTree(int parent, const std::string& name, const std::string& path,
                                    const Place& home, TreeWalk mode) {
  return Walk(parent, path, home, mode).run(name);
}

}  // namespace host

}  // namespace sensor_helper
