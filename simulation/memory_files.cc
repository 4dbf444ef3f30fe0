/*
 * Stands in for the file system with a set of paths: removing an absent path still succeeds, and
 * while `failing` is set both removal calls return an error.
 */
#include "simulation/memory_files.h"

namespace sensor_helper {

namespace simulation {

bool MemoryFiles::exists(const std::string& path) { return paths.count(path) > 0; }

std::optional<std::string> MemoryFiles::remove(const std::string& path) {
  if (failing) return path + ": Operation not permitted; nothing removed";
  paths.erase(path);
  return std::nullopt;
}

std::optional<std::string> MemoryFiles::checkRemovable(const std::string& path) {
  if (failing) return path + ": Operation not permitted";
  return std::nullopt;
}

}  // namespace simulation

}  // namespace sensor_helper
