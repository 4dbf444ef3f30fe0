#include "client/watch_screen.h"

#include <cstdio>
#include <set>

#include "client/text_escape.h"

namespace {

std::string format(const char* pattern, auto... values) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

std::string sensorKey(const sensor_helper::HelperSnapshot::Sensor& sensor) {
  return "sensor/" + std::string(toText(sensor.kind)) + "/" + sensor.name;
}

std::string fanKey(const sensor_helper::HelperSnapshot::Fan& fan) {
  return "fan/" + std::to_string(fan.index);
}

// Pads a sparkline of `count` glyphs to the window's width (one column each).
std::string padded(std::string line, std::size_t count, std::size_t width) {
  if (count < width) line.append(width - count, ' ');
  return line;
}

}  // namespace

void WatchHistory::add(const sensor_helper::HelperSnapshot& snapshot) {
  std::map<std::string, double> now;
  for (const auto& sensor : snapshot.sensors) now.emplace(sensorKey(sensor), sensor.celsius);
  for (const auto& fan : snapshot.fans) now.emplace(fanKey(fan), fan.rpm);
  if (snapshot.power.system) now.emplace("power/system", *snapshot.power.system);
  if (snapshot.power.adapter) now.emplace("power/adapter", *snapshot.power.adapter);
  std::erase_if(readings_, [&](const auto& entry) { return !now.contains(entry.first); });
  for (const auto& [key, value] : now) {
    readings_.try_emplace(key, window_).first->second.add(value);
  }
  latest_ = snapshot;
}

std::string WatchHistory::render(const WatchHeader& header, Glyphs glyphs) const {
  const char* degrees = glyphs == Glyphs::unicode ? "\u00b0C" : "C";
  const auto line = [&](const std::string& key) {
    const ReadingWindow& window = readings_.at(key);
    return padded(sparkline(window.values(), window.minimum(), window.maximum(), glyphs),
                  window.values().size(), window_);
  };
  std::string text =
      format("sensorctl watch   %s   helper %s (protocol %lld)   every %g s\n", header.time.c_str(),
             escapeControlCharacters(latest_.helperVersion).c_str(),
             static_cast<long long>(latest_.protocolVersion), header.intervalSeconds);
  text += "Temperatures\n";
  if (latest_.sensors.empty()) text += "  (none)\n";
  std::set<std::string> shown;
  for (const auto& sensor : latest_.sensors) {
    const std::string key = sensorKey(sensor);
    if (!shown.insert(key).second) continue;  // the window is shared by same-named readings
    const ReadingWindow& window = readings_.at(key);
    text += format("  %-18s %s %7.1f %s  (min %.1f, max %.1f)  %s\n",
                   escapeControlCharacters(sensor.name).c_str(), line(key).c_str(), sensor.celsius,
                   degrees, window.minimum(), window.maximum(),
                   std::string(toText(sensor.kind)).c_str());
  }
  text += "Fans\n";
  if (latest_.fans.empty()) text += "  (none)\n";
  for (const auto& fan : latest_.fans) {
    const std::string key = fanKey(fan);
    if (!shown.insert(key).second) continue;
    const ReadingWindow& window = readings_.at(key);
    text += format("  Fan %-14lld %s %7.0f rpm  (min %.0f, max %.0f)\n",
                   static_cast<long long>(fan.index), line(key).c_str(), fan.rpm, window.minimum(),
                   window.maximum());
  }
  text += "Power\n";
  if (!latest_.power.system && !latest_.power.adapter) text += "  (not reported)\n";
  for (const auto& [key, label, value] :
       {std::tuple{"power/system", "System", latest_.power.system},
        std::tuple{"power/adapter", "Adapter", latest_.power.adapter}}) {
    if (!value) continue;
    const ReadingWindow& window = readings_.at(key);
    text += format("  %-18s %s %7.2f W   (min %.2f, max %.2f)\n", label, line(key).c_str(), *value,
                   window.minimum(), window.maximum());
  }
  return text;
}
