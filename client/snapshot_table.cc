/*
 * Appends the temperature, fan, power and version lines in turn to one string, padding columns
 * with fixed printf widths and putting a placeholder where a section has nothing.
 */
#include "client/snapshot_table.h"

#include "client/format.h"
#include "client/text_escape.h"

namespace sensor_helper {

std::string formatSnapshotTable(const sensor_helper::HelperSnapshot& snapshot, Glyphs glyphs) {
  // The units line up either way: "49.0 °C   cpu" or "49.0 C    cpu".
  const char* degrees = glyphs == Glyphs::unicode ? "\u00b0C " : "C  ";
  std::string text = "Temperatures\n";
  if (snapshot.sensors.empty()) text += "  (none)\n";
  for (const auto& sensor : snapshot.sensors) {
    // 48.99609375 is printed as 49.0, right-aligned in seven places. The temporary strings live
    // until the whole statement ends, which keeps their c_str() pointers good during the call.
    text += format("  %-18s %7.1f %s  %s\n", escapeControlCharacters(sensor.name).c_str(),
                   sensor.celsius, degrees, std::string(toText(sensor.kind)).c_str());
  }
  text += "Fans\n";
  if (snapshot.fans.empty()) text += "  (none)\n";
  for (const auto& fan : snapshot.fans) {
    text +=
        format("  Fan %-3lld %7.0f rpm  (min %.0f, max %.0f, target %.0f)\n",
               static_cast<long long>(fan.index), fan.rpm, fan.minRPM, fan.maxRPM, fan.targetRPM);
  }
  text += "Power\n";
  // The placeholder needs both figures absent; with only the adapter known, just its line is
  // shown.
  if (!snapshot.power.system && !snapshot.power.adapter) text += "  (not reported)\n";
  if (snapshot.power.system) text += format("  System  %8.2f W\n", *snapshot.power.system);
  if (snapshot.power.adapter) text += format("  Adapter %8.2f W\n", *snapshot.power.adapter);
  text += format("Protocol %lld, helper %s\n", static_cast<long long>(snapshot.protocolVersion),
                 escapeControlCharacters(snapshot.helperVersion).c_str());
  return text;
}

}  // namespace sensor_helper
