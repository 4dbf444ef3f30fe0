// Reading a whole regular file of at most `maxBytes`: nothing, with a message
// naming the path, when it is missing, not a regular file, too large or
// unreadable. Any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sensor_helper {

namespace host {

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes,
                                           std::string* error);

// A file's bytes as read, in room of their own that was not zero-filled
// first: for a large file that is read once and then only looked at.
struct FileBytes {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;

  std::string_view text() const { return {bytes.get(), size}; }
};

// The same as readRegularFile, into FileBytes.
std::optional<FileBytes> readRegularFileBytes(const std::string& path, std::size_t maxBytes,
                                              std::string* error);

}  // namespace host

}  // namespace sensor_helper
