// Standard output of sensorctl: every write is checked, and a failed one
// makes the command end with kWriteFailed. Called by the one thread that
// runs the command; the state (whether any write was lost) lives for the
// process.
#pragma once

#include <string_view>

namespace sensor_helper {

namespace sensorctl {

// Writes `text`; a short write is remembered.
void out(std::string_view text);

// Flushes standard output; false (after saying so, unless the reader has
// gone away) when anything written to it was lost.
bool flushOut();

// `status`, or kWriteFailed when anything written to standard output was lost.
int finish(int status);

}  // namespace sensorctl

}  // namespace sensor_helper
