// A snapshot as a person reads it: temperatures with their kinds, fans with
// their speeds, power figures, and the versions. Text from the helper is shown
// with its control characters escaped (text_escape.h).
#pragma once

#include <string>

#include "contract/helper_snapshot.h"

std::string formatSnapshotTable(const sensor_helper::HelperSnapshot& snapshot);
