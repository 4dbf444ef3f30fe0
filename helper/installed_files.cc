#include "helper/installed_files.h"

#include "contract/helper_constants.h"

InstalledFiles::InstalledFiles(std::string home)
    : home_(std::move(home)),
      library_(home_ + "/Library"),
      directory_(library_ + "/Application Support/" +
                 std::string(sensor_helper::HelperConstants::helperIdentifier)),
      launchdPlist_(library_ + "/LaunchAgents/" +
                    std::string(sensor_helper::HelperConstants::helperIdentifier) + ".plist") {}

std::string InstalledFiles::packageIdentifier() {
  return std::string(sensor_helper::HelperConstants::helperIdentifier) + ".pkg";
}
