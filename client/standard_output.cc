#include "client/standard_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/exit_status.h"

namespace sensor_helper {

namespace sensorctl {

namespace {

bool writeFailed = false;

}  // namespace

void out(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    writeFailed = true;
  }
}

// Flushes standard output; false (after saying so, unless the reader has
// gone away) when anything written to it was lost.
bool flushOut() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || writeFailed) {
    const int error = errno;
    if (error != EPIPE) {
      std::fprintf(stderr, "sensorctl: cannot write standard output: %s\n", std::strerror(error));
    }
    writeFailed = true;
    return false;
  }
  return true;
}

int finish(int status) { return flushOut() ? status : kWriteFailed; }

}  // namespace sensorctl

}  // namespace sensor_helper
