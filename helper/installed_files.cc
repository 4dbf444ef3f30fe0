#include "helper/installed_files.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "contract/helper_constants.h"

InstalledFiles::InstalledFiles(std::string home)
    : home_(std::move(home)),
      library_(home_ + "/Library"),
      directory_(library_ + "/Application Support/" +
                 std::string(HelperConstants::helperIdentifier)),
      launchdPlist_(library_ + "/LaunchAgents/" + std::string(HelperConstants::helperIdentifier) +
                    ".plist") {}

const InstalledFiles& InstalledFiles::forCurrentUser() {
  static const InstalledFiles files(currentHome());
  return files;
}

std::string InstalledFiles::currentHome() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

std::string InstalledFiles::packageIdentifier() {
  return std::string(HelperConstants::helperIdentifier) + ".pkg";
}
