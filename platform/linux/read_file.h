// Reading a whole regular file of at most `maxBytes`: nothing, with a message
// naming the path, when it is missing, not a regular file, too large or
// unreadable. Any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace sensor_helper {

namespace host {

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes,
                                           std::string* error);

}  // namespace host

}  // namespace sensor_helper
