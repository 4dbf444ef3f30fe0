// MemoryFiles: the helper's installed files in a world, held in memory as a
// set of paths; a schedule can make removal fail.
//
// Owned by its world (or by the print-mode reference of expected.h), which
// sets `paths` and `failing`; called on its one thread. `remove` and
// `checkRemovable` give absence for success, as platform::FileManager says.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "platform/files.h"

namespace sensor_helper {

namespace simulation {

class MemoryFiles : public platform::FileManager {
 public:
  bool exists(const std::string& path) override;
  std::optional<std::string> remove(const std::string& path) override;
  std::optional<std::string> checkRemovable(const std::string& path) override;

  std::set<std::string> paths;
  bool failing = false;
};

}  // namespace simulation

}  // namespace sensor_helper
