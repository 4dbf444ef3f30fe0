// A snapshot in the Prometheus text exposition format (version 0.0.4), for
// node_exporter's textfile collector and for scrapers: one gauge family per
// reading, named in base units, with `# HELP` and `# TYPE` lines.
//
//   sensor_helper_temperature_celsius{name="CPU",kind="cpu"}
//   sensor_helper_fan_speed_rpm{fan="0"}, ..._fan_min_rpm, ..._fan_max_rpm, ..._fan_target_rpm
//   sensor_helper_power_watts{source="system"|"adapter"}
//   sensor_helper_info{helper_version="1.0",protocol_version="1"} 1
//
// Label values are escaped as the format requires (backslash, double quote,
// line feed); a family with no samples is left out. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "contract/helper_snapshot.h"

namespace sensor_helper {

std::string formatMetrics(const sensor_helper::HelperSnapshot& snapshot);

// A label value as the format writes it between its double quotes.
std::string escapeLabelValue(std::string_view value);

}  // namespace sensor_helper
