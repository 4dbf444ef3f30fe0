// File and process services for self-uninstall: existence, removal that stays
// inside its location, and running a tool.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

class FileManager {
 public:
  virtual ~FileManager() = default;

  // True when anything is at `path`, a symbolic link included (not followed).
  virtual bool exists(const std::string& path) = 0;

  // Removes what is at `path`: a file or link itself, a directory with all it
  // holds. Never follows a symbolic link: links inside are removed as links,
  // and a path whose parent components under `root` are links is not touched.
  // Nothing on success, else the error's description.
  virtual std::optional<std::string> remove(const std::string& root, const std::string& path) = 0;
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
