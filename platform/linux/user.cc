/*
 * Reports the real user id and a home directory taken from the first usable source.
 */
#include "platform/linux/user.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace sensor_helper {

namespace host {

platform::User currentUser() {
  platform::User user;
  const uid_t id = ::getuid();
  user.userID = id;
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    user.homeDirectory = home;
  } else if (const passwd* entry = ::getpwuid(id); entry && entry->pw_dir && *entry->pw_dir) {
    // Copied into the string at once, as a later getpwuid call may overwrite the entry.
    user.homeDirectory = entry->pw_dir;
  } else {
    user.homeDirectory = "/";
  }
  return user;
}

}  // namespace host

}  // namespace sensor_helper
