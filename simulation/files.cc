/*
 * Answers file queries from an in-memory set of paths; while `failing` is set, both removal calls
 * return an error text and change nothing.
 */
#include "simulation/files.h"

namespace simulation {

bool Files::exists(const std::string& path) { return paths.count(path) > 0; }

std::optional<std::string> Files::remove(const std::string& path) {
  if (failing) return path + ": Operation not permitted; nothing removed";
  paths.erase(path);
  return std::nullopt;
}

std::optional<std::string> Files::checkRemovable(const std::string& path) {
  if (failing) return path + ": Operation not permitted";
  return std::nullopt;
}

}  // namespace simulation
