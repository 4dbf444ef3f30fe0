// One snapshot from the helper, read and checked as sensorctl shows it, and
// the protocol check that a document read from a file passes too. Called by
// the thread that runs the command.
#pragma once

#include <optional>
#include <string>

#include "client/exit_status.h"
#include "client/helper_link.h"
#include "contract/helper_snapshot.h"

namespace sensor_helper {

namespace sensorctl {

// A document of another protocol is not read: a new protocolVersion means a
// change that this reader would misread (doc/snapshot_document.md).
// Absent when `snapshot` is of this reader's protocol; otherwise why not.
std::optional<std::string> protocolMismatch(const sensor_helper::HelperSnapshot& snapshot);

// Fetches and decodes one snapshot into `document` and `snapshot`: kOK, or
// the status with `why` saying what went wrong (both outputs then untouched).
Status fetch(HelperLink& link, std::string* document, sensor_helper::HelperSnapshot* snapshot,
             std::string* why);

}  // namespace sensorctl

}  // namespace sensor_helper
