// OwnedSocketFile: the socket file a listener of this process put in place,
// remembered by its path and by a descriptor of the file itself (O_PATH) taken
// once it was there, so that the process can remove it as it ends, and only
// while the path still names that same file: one that another process put
// there since (a newer helper's socket, anything else) is left alone. Holding
// the file open keeps its inode from being freed, so no later file can have
// its device and inode numbers while the record lives. The record does not
// depend on how the file was bound (in place, or under another name and then
// renamed): only what is at the path once the socket listens counts.
//
// A socket inherited through socket activation belongs to the service manager
// and is never recorded.
//
// The process-wide list (removeAtExit, removeOwnedSocketFiles) is thread-safe;
// the process's end (platform::exitProcess) empties it. Absent: there was no
// socket at the path to remember.
#pragma once

#include <optional>
#include <string>

#include "platform/linux/descriptor.h"

namespace sensor_helper {

namespace host {

class OwnedSocketFile {
 public:
  // The socket file now at `path` (not followed if it is a symbolic link), or
  // absent when there is no socket there.
  static std::optional<OwnedSocketFile> at(std::string path);

  // Removes the file at the path when it is still this one; true when it was
  // removed. Any other file there, or none, is left as it is.
  bool removeIfUnchanged() const;

  const std::string& path() const { return path_; }

 private:
  OwnedSocketFile(std::string path, Descriptor file)
      : path_(std::move(path)), file_(std::move(file)) {}

  std::string path_;
  Descriptor file_;  // O_PATH: the file, not whatever the path names later
};

// Remembers `file` for removal when the process ends.
void removeAtExit(OwnedSocketFile file);

// Removes every remembered file that is still the one remembered, and forgets
// them all. Called as the process ends; any thread.
void removeOwnedSocketFiles();

}  // namespace host

}  // namespace sensor_helper
