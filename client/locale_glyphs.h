// The glyphs sensorctl draws with: Unicode when the locale's character set
// is UTF-8, ASCII otherwise. Reads the locale from the environment, so it is
// called by the one thread of the command, before any other thread starts.
#pragma once

#include "client/sparkline.h"

namespace sensor_helper {

namespace sensorctl {

Glyphs localeGlyphs();

}  // namespace sensorctl

}  // namespace sensor_helper
