// The commands of sensorctl, one file each (sensorctl_<command>.cc): each runs
// on the process's one thread, writes through standard_output.h and says what
// went wrong on standard error, and returns the process's exit status
// (exit_status.h).
#pragma once

#include <string>

namespace sensor_helper {

namespace sensorctl {

enum class Form { table, json, metrics };

// Fetches one snapshot and shows it in `form`.
int show(Form form);

// Fetches and shows a snapshot every `intervalSeconds` until interrupted, or
// `count` times when it is above 0; `json` writes one document per line.
int watch(double intervalSeconds, long count, bool json);

// Validates the snapshot document in `file` ("-": standard input).
int check(const std::string& file);

// Asks the helper to remove itself and says what went.
int uninstall();

}  // namespace sensorctl

}  // namespace sensor_helper
