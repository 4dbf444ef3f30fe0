// File and process services for self-uninstall: existence, removal that stays
// inside the location it is given, and running a tool. Callable from any
// thread; the implementations keep no state between calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sensor_helper {

namespace platform {

class FileManager {
 public:
  virtual ~FileManager() = default;

  // True when something is at `path`, following symbolic links: a link whose
  // target is missing is not there.
  virtual bool exists(const std::string& path) = 0;

  // Removes the entry at the absolute `path`: a file or a link itself, or a
  // directory with all it holds. The directories leading to it are taken as
  // they are laid out (any of them may be a link); the entry itself and all
  // inside it are never followed, so a link is removed as a link. Removal never
  // leaves the file system (nor the mount) of the directory that holds the
  // entry: with anything inside mounted from elsewhere it fails with a message
  // and removes nothing. It looks at everything before it removes anything. A path that is not
  // absolute or holds an empty, `.` or
  // `..` component is refused. Nothing on success, else a description of the
  // error that stopped it, which ends in "; nothing removed" when it was found
  // before anything went (see checkRemovable) and in "; removed in part"
  // otherwise. Holds a bounded number of descriptors whatever the depth.
  virtual std::optional<std::string> remove(const std::string& path) = 0;

  // Whether remove(path) would go through, without removing anything: the
  // path is plain and absolute, everything is in the place of the directory
  // holding the entry, nothing in it is immutable or append-only, and every
  // directory whose entries would go may be written by this process (a
  // read-only mount counts). Nothing when it would, else "<path>: <reason>".
  virtual std::optional<std::string> checkRemovable(const std::string& path) = 0;
};

class Tools {
 public:
  virtual ~Tools() = default;

  // Starts the executable at `path` with exactly `arguments` (no shell),
  // standard output and error on the null device, standard input inherited,
  // no other descriptors and no socket-activation variables; waits for it to
  // end. A tool that cannot be started is passed over.
  virtual void run(const std::string& path, const std::vector<std::string>& arguments) = 0;
};

}  // namespace platform

}  // namespace sensor_helper
