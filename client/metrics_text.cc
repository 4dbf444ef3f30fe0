/*
 * Renders a snapshot as Prometheus-style text: formatMetrics gathers the samples of one metric at
 * a time, and family() appends them to a single growing string, header lines first. Label values
 * pass through escapeLabelValue and sample values through number(), so a quote or line break in a
 * sensor's name cannot break a line's syntax.
 */
#include "client/metrics_text.h"

#include <charconv>
#include <functional>
#include <vector>

namespace sensor_helper {

namespace {

// The shortest text that reads back as the same double.
std::string number(double value) {
  // The shortest form of a double takes at most 24 characters, so the buffer cannot run out.
  // to_chars writes no terminator, hence the string is built up to the end pointer.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

void family(std::string& text, std::string_view name, std::string_view help,
            const std::vector<Sample>& samples) {
  // No samples, no header: a snapshot without fans prints none of the four fan metrics.
  if (samples.empty()) return;
  text.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text.append("# TYPE ").append(name).append(" gauge\n");
  for (const Sample& sample : samples) {
    text.append(name);
    // Without labels the braces are left out too, giving just name, space and value.
    if (!sample.labels.empty()) {
      text += '{';
      for (std::size_t i = 0; i < sample.labels.size(); ++i) {
        if (i > 0) text += ',';
        text.append(sample.labels[i].first).append("=\"");
        text.append(escapeLabelValue(sample.labels[i].second)).append("\"");
      }
      text += '}';
    }
    text.append(" ").append(number(sample.value)).append("\n");
  }
}

}  // namespace

// Works in a single pass, so a backslash it adds is not escaped again: a"b becomes a\"b.
std::string escapeLabelValue(std::string_view value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string formatMetrics(const sensor_helper::HelperSnapshot& snapshot) {
  std::string text;
  family(text, "sensor_helper_info", "The helper's version and protocol; always 1.",
         {{{{"helper_version", snapshot.helperVersion},
            {"protocol_version", std::to_string(snapshot.protocolVersion)}},
           1}});
  std::vector<Sample> temperatures;
  for (const auto& sensor : snapshot.sensors) {
    temperatures.push_back(
        {{{"name", sensor.name}, {"kind", std::string(toText(sensor.kind))}}, sensor.celsius});
  }
  family(text, "sensor_helper_temperature_celsius", "Temperature of a sensor in degrees Celsius.",
         temperatures);
  // The pointer to member picks the field, so one loop serves all four fan metrics, each sample
  // labelled with its fan's index.
  const auto fans = [&](double sensor_helper::HelperSnapshot::Fan::*member) {
    std::vector<Sample> samples;
    for (const auto& fan : snapshot.fans) {
      samples.push_back({{{"fan", std::to_string(fan.index)}}, fan.*member});
    }
    return samples;
  };
  family(text, "sensor_helper_fan_speed_rpm", "Current speed of a fan in revolutions per minute.",
         fans(&sensor_helper::HelperSnapshot::Fan::rpm));
  family(text, "sensor_helper_fan_min_rpm", "Lowest speed of a fan in revolutions per minute.",
         fans(&sensor_helper::HelperSnapshot::Fan::minRPM));
  family(text, "sensor_helper_fan_max_rpm", "Highest speed of a fan in revolutions per minute.",
         fans(&sensor_helper::HelperSnapshot::Fan::maxRPM));
  family(text, "sensor_helper_fan_target_rpm",
         "Speed a fan is driven towards in revolutions per minute.",
         fans(&sensor_helper::HelperSnapshot::Fan::targetRPM));
  std::vector<Sample> power;
  // An absent reading is left out, not written as 0; with both absent the whole metric goes.
  if (snapshot.power.system) power.push_back({{{"source", "system"}}, *snapshot.power.system});
  if (snapshot.power.adapter) power.push_back({{{"source", "adapter"}}, *snapshot.power.adapter});
  family(text, "sensor_helper_power_watts",
         "Power drawn by the system or from the adapter in watts.", power);
  return text;
}

}  // namespace sensor_helper
