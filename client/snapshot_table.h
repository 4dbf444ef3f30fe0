// A snapshot as a person reads it: temperatures with their kinds, fans with
// their speeds, power figures, and the versions. Text from the helper is shown
// with its control characters escaped (text_escape.h). With ASCII glyphs
// (a locale whose character set is not UTF-8) the degree sign is left out, so
// the table is plain ASCII apart from sensor names.
#pragma once

#include <string>

#include "client/sparkline.h"
#include "contract/helper_snapshot.h"

namespace sensor_helper {

std::string formatSnapshotTable(const sensor_helper::HelperSnapshot& snapshot, Glyphs glyphs);

}  // namespace sensor_helper
