// InstalledFiles: the locations the installer package lays out, all named
// after the helper's identifier, under a user's home directory:
//
//   ~/Library/Application Support/<helperIdentifier>/       directory
//   ~/Library/LaunchAgents/<helperIdentifier>.plist         launchdPlist
//   <helperIdentifier>.pkg                                  packageIdentifier
//
// A plain value, made for the home directory the platform gives (tests: a
// home of their choosing), normalised: repeated and trailing "/" go, so a home
// of "/x/" or "/" gives paths without empty components; "." and ".." stay, and
// the removal refuses paths that hold them. Any thread may read it.
#pragma once

#include <string>

namespace sensor_helper {

class InstalledFiles {
 public:
  explicit InstalledFiles(const std::string& home);

  // The normalised home directory.

  const std::string& home() const { return home_; }
  const std::string& directory() const { return directory_; }
  const std::string& launchdPlist() const { return launchdPlist_; }
  static std::string packageIdentifier();

 private:
  std::string home_;
  std::string library_;
  std::string directory_;
  std::string launchdPlist_;
};

}  // namespace sensor_helper
