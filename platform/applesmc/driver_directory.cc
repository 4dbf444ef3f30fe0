/*
 * Joins the root and the driver's fixed path, adding a slash only when the root lacks one: "" and
 * "/" both give "/sys/devices/platform/applesmc.768".
 */
#include "platform/applesmc/driver_directory.h"

namespace sensor_helper {

namespace applesmc {

std::string driverDirectory(std::string_view sysfsRoot) {
  constexpr std::string_view kPath = "sys/devices/platform/applesmc.768";
  if (sysfsRoot.empty()) sysfsRoot = "/";
  std::string directory;
  directory.reserve(sysfsRoot.size() + 1 + kPath.size());
  directory.append(sysfsRoot);
  if (!sysfsRoot.ends_with('/')) directory.push_back('/');
  directory.append(kPath);
  return directory;
}

}  // namespace applesmc

}  // namespace sensor_helper
