// Checking and removing one entry of a directory and everything inside it,
// without following links and without leaving the place (file system and
// mount) of the directory that holds it. The walk keeps a handful of open
// descriptors however deep the tree is: it holds the directory it is in, and
// climbs back through ".." only after checking that it reaches the directory
// it came from. Any thread; no state between calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace sensor_helper {

namespace host {

// Where an entry lives: its device and, where the kernel tells, its mount (a
// bind mount of the same file system shares the device but not the mount).
struct Place {
  dev_t device = 0;
  std::optional<std::uint64_t> mount;

  bool sameAs(const Place& other) const {
    return device == other.device && (!mount || !other.mount || *mount == *other.mount);
  }
};

// The place of the open directory `directory`; absent (errno set) on failure.
std::optional<Place> placeOf(int directory);

// Whether entries of the open directory `directory` (shown as `path`) can be
// removed: we may write and search it, and it is neither immutable nor
// append-only. Nothing when they can, else "<path>: <reason>".
std::optional<std::string> checkHolder(int directory, const std::string& path);

enum class TreeWalk {
  check,   // remove nothing; find what would stop a removal
  remove,  // remove, innermost first
};

// Walks the entry `name` of the open directory `parent` (shown as `path`).
// Checking stops at an entry on another place, one marked immutable or
// append-only, a directory whose entries we may not remove, or any error.
// Removing stops at the first error. Returns "<path of the entry>: <reason>"
// for what stopped it, nothing when the walk went through.
std::optional<std::string> walkTree(int parent, const std::string& name, const std::string& path,
                                    const Place& home, TreeWalk mode);

}  // namespace host

}  // namespace sensor_helper
