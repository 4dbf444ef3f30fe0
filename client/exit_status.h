// The exit statuses of sensorctl, one per way a command can end, and the
// words that tell a person what each means. Plain values and free functions,
// callable from any thread. The README, the man page and the help text list
// the same numbers.
#pragma once

#include <string>

namespace sensor_helper {

namespace sensorctl {

enum Status {
  kOK = 0,
  kInvalid = 1,
  kUsage = 2,
  kNotRunning = 3,
  kRefused = 4,
  kUndecodable = 5,
  kNoData = 6,
  kTimedOut = 7,
  kDeclined = 8,
  kClosed = 9,
  kImpostor = 10,
  kWriteFailed = 11,
  kBusy = 12,
};

// What a status means, in a few words (a fallback for the statuses that
// have none of their own).
const char* describe(Status status);

// describe(), with what can be found out about the service's place when no
// one answers there (a runtime directory that cannot be used says why).
std::string explain(Status status);

}  // namespace sensorctl

}  // namespace sensor_helper
