// Files: the helper's installed files in a world, held in memory as a set of
// paths; a schedule can make removal fail. NoTools: the tools the helper
// starts, which in a world do nothing.
//
// Owned by their world (or by the print-mode reference of expected.h), which
// sets `paths` and `failing`; called on its one thread. `remove` and
// `checkRemovable` give absence for success, as platform::FileManager says.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"

namespace simulation {

class Files : public platform::FileManager {
 public:
  bool exists(const std::string& path) override;
  std::optional<std::string> remove(const std::string& path) override;
  std::optional<std::string> checkRemovable(const std::string& path) override;

  std::set<std::string> paths;
  bool failing = false;
};

class NoTools : public platform::Tools {
 public:
  void run(const std::string&, const std::vector<std::string>&) override {}
};

}  // namespace simulation
