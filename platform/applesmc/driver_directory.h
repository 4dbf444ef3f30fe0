// Where the applesmc driver keeps its attribute files under a sysfs root: the
// one place both the machine choice (which looks for the directory at start)
// and the driver backend (which reads from it) take it from. A function of its
// text alone, callable from any thread; it never fails.
#pragma once

#include <string>
#include <string_view>

namespace sensor_helper {

namespace applesmc {

// The driver's directory under a sysfs root ("/" on a real machine).
std::string driverDirectory(std::string_view sysfsRoot);

}  // namespace applesmc

}  // namespace sensor_helper
