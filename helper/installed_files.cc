#include "helper/installed_files.h"

#include "contract/helper_constants.h"

namespace sensor_helper {

namespace {

// Runs of "/" become one and a trailing "/" goes, so that appending
// "/Library" gives no empty component; the root stays "/". "." and ".."
// components are kept as they are: the removal refuses them.
std::string normalised(const std::string& home) {
  std::string path;
  path.reserve(home.size());
  for (const char c : home) {
    if (c == '/' && !path.empty() && path.back() == '/') continue;
    path.push_back(c);
  }
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

InstalledFiles::InstalledFiles(const std::string& home)
    : home_(normalised(home)),
      library_((home_ == "/" ? std::string() : home_) + "/Library"),
      directory_(library_ + "/Application Support/" +
                 std::string(sensor_helper::HelperConstants::helperIdentifier)),
      launchdPlist_(library_ + "/LaunchAgents/" +
                    std::string(sensor_helper::HelperConstants::helperIdentifier) + ".plist") {}

std::string InstalledFiles::packageIdentifier() {
  return std::string(sensor_helper::HelperConstants::helperIdentifier) + ".pkg";
}

}  // namespace sensor_helper
