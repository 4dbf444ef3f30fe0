// format: printf-style text for the client's screens and tables. A result
// longer than 1,023 bytes is cut there. Pure; any thread.
#pragma once

#include <cstdio>
#include <string>

namespace sensor_helper {

template <typename... Values>
std::string format(const char* pattern, Values... values) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

}  // namespace sensor_helper
