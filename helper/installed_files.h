// InstalledFiles: the locations the installer package lays out, all named
// after the helper's identifier, under a user's home directory:
//
//   ~/Library/Application Support/<helperIdentifier>/       directory
//   ~/Library/LaunchAgents/<helperIdentifier>.plist         launchdPlist
//   <helperIdentifier>.pkg                                  packageIdentifier
//
// forCurrentUser() is computed once, on first use, safely under concurrent
// first use, and kept for the life of the process; tests make their own for a
// home of their choosing.
#pragma once

#include <string>

class InstalledFiles {
 public:
  explicit InstalledFiles(std::string home);

  static const InstalledFiles& forCurrentUser();

  // The home directory: $HOME when it is an absolute path, else the user
  // database's entry for the real user id.
  static std::string currentHome();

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
