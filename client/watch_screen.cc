/*
 * Turns a run of snapshots into text screens. Each add files the snapshot's figures under string
 * keys, one window per key, and render walks the latest snapshot, looks the windows up by the same
 * keys and builds rows. The rows are laid out only after all are known, since the columns are
 * chosen for the widest reading. Cutting to the screen's height and width comes last.
 */
#include "client/watch_screen.h"

#include <algorithm>
#include <set>
#include <vector>

#include "client/format.h"
#include "client/text_escape.h"

namespace sensor_helper {

namespace {

// The prefix keeps sensors, fans and power figures apart in one map. Two sensors with the same
// kind and name get the same key and so share a window.
std::string sensorKey(const sensor_helper::HelperSnapshot::Sensor& sensor) {
  return "sensor/" + std::string(toText(sensor.kind)) + "/" + sensor.name;
}

std::string fanKey(const sensor_helper::HelperSnapshot::Fan& fan) {
  return "fan/" + std::to_string(fan.index);
}

// Character cells of UTF-8 text: one per character (the glyphs and the
// escaped names shown here are all one cell wide).
std::size_t cells(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The first `width` cells of `text`, never splitting a character.
std::string clipped(const std::string& text, std::size_t width) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Stops at the byte that begins character number `width` + 1, so the continuation bytes of the
    // last kept character stay with it.
    if ((text[i] & 0xC0) != 0x80 && seen++ == width) return text.substr(0, i);
  }
  return text;
}

// One reading's line, in columns that can be left out when the screen is
// narrow: "<label> <sparkline> <value><range><kind>".
struct Row {
  std::string label;  // a heading has only this
  // Null marks a heading. Otherwise it points into the history's map, which does not change while
  // a screen is rendered.
  const ReadingWindow* window = nullptr;
  std::string value, range, kind;
};

Row heading(std::string label) { return {std::move(label), nullptr, "", "", ""}; }

// Which optional columns are shown, and how many readings of each sparkline.
struct Columns {
  std::size_t sparkline = 0;  // 0: none
  bool kind = true;
  bool range = true;
};

std::string line(const Row& row, const Columns& columns, Glyphs glyphs) {
  if (!row.window) return row.label;
  std::string text = row.label + " ";
  if (columns.sparkline > 0) {
    const auto& values = row.window->values();
    // While the window is still filling, the gap is padded on the right to keep the values
    // aligned: 3 readings in 4 cells get one space. The scale is that of the whole window even
    // when only its latest part is drawn, so the bars agree with the printed range.
    const std::size_t shown = std::min(values.size(), columns.sparkline);
    const std::deque<double> recent(values.end() - static_cast<std::ptrdiff_t>(shown),
                                    values.end());
    text += sparkline(recent, row.window->minimum(), row.window->maximum(), glyphs);
    text.append(columns.sparkline - shown, ' ');
    text += " ";
  }
  text += row.value;
  if (columns.range) text += row.range;
  if (columns.kind) text += row.kind;
  return text;
}

// The richest columns whose lines all fit in `width` (0: no limit).
Columns fitting(const std::vector<Row>& rows, std::size_t window, std::size_t width) {
  constexpr std::size_t kShortestSparkline = 5;
  Columns columns{window, true, true};
  if (width == 0) return columns;
  const auto widest = [&](const Columns& c) {
    std::size_t most = 0;
    for (const auto& row : rows) most = std::max(most, cells(line(row, c, Glyphs::ascii)));
    return most;
  };
  const std::size_t bare = widest({0, true, true});
  if (bare + window + 1 <= width) return columns;
  // With a bare width of 61, a window of 30 and 80 columns, the full 92 is too wide but 61 + 5 + 1
  // fits, so 80 - 61 - 1 = 18 readings are drawn. The condition also keeps the subtraction from
  // going below zero.
  if (bare + kShortestSparkline + 1 <= width) return {width - bare - 1, true, true};
  for (Columns fewer : {Columns{0, true, true}, Columns{0, false, true}}) {
    if (widest(fewer) <= width) return fewer;
  }
  return {0, false, false};
}

}  // namespace

void WatchHistory::add(const sensor_helper::HelperSnapshot& snapshot) {
  std::map<std::string, double> now;
  // emplace keeps the first of two equal keys, the same one that render shows.
  for (const auto& sensor : snapshot.sensors) now.emplace(sensorKey(sensor), sensor.celsius);
  for (const auto& fan : snapshot.fans) now.emplace(fanKey(fan), fan.rpm);
  if (snapshot.power.system) now.emplace("power/system", *snapshot.power.system);
  if (snapshot.power.adapter) now.emplace("power/adapter", *snapshot.power.adapter);
  // After this and the loop below, the map holds exactly the keys of the latest snapshot, which is
  // what lets render use at(). A reading that goes away and returns begins with an empty window.
  std::erase_if(readings_, [&](const auto& entry) { return !now.contains(entry.first); });
  for (const auto& [key, value] : now) {
    readings_.try_emplace(key, window_).first->second.add(value);
  }
  latest_ = snapshot;
}

std::string WatchHistory::render(const WatchHeader& header, Glyphs glyphs, ScreenFit fit) const {
  const char* degrees = glyphs == Glyphs::unicode ? "\u00b0C" : "C";
  std::vector<Row> rows;
  rows.push_back(
      heading(format("sensorctl watch   %s   helper %s (protocol %lld)   every %g s",
                     header.time.c_str(), escapeControlCharacters(latest_.helperVersion).c_str(),
                     static_cast<long long>(latest_.protocolVersion), header.intervalSeconds)));
  rows.push_back(heading("Temperatures"));
  if (latest_.sensors.empty()) rows.push_back(heading("  (none)"));
  std::set<std::string> shown;
  for (const auto& sensor : latest_.sensors) {
    const std::string key = sensorKey(sensor);
    if (!shown.insert(key).second) continue;  // the window is shared by same-named readings
    const ReadingWindow& window = readings_.at(key);
    rows.push_back({format("  %-18s", escapeControlCharacters(sensor.name).c_str()), &window,
                    format("%7.1f %s", sensor.celsius, degrees),
                    format("  (min %.1f, max %.1f)", window.minimum(), window.maximum()),
                    "  " + std::string(toText(sensor.kind))});
  }
  rows.push_back(heading("Fans"));
  if (latest_.fans.empty()) rows.push_back(heading("  (none)"));
  for (const auto& fan : latest_.fans) {
    const std::string key = fanKey(fan);
    if (!shown.insert(key).second) continue;
    const ReadingWindow& window = readings_.at(key);
    rows.push_back({format("  Fan %-14lld", static_cast<long long>(fan.index)), &window,
                    format("%7.0f rpm", fan.rpm),
                    format("  (min %.0f, max %.0f)", window.minimum(), window.maximum()), ""});
  }
  rows.push_back(heading("Power"));
  if (!latest_.power.system && !latest_.power.adapter) rows.push_back(heading("  (not reported)"));
  for (const auto& [key, label, value] :
       {std::tuple{"power/system", "System", latest_.power.system},
        std::tuple{"power/adapter", "Adapter", latest_.power.adapter}}) {
    if (!value) continue;
    const ReadingWindow& window = readings_.at(key);
    rows.push_back({format("  %-18s", label), &window, format("%7.2f W ", *value),
                    format("  (min %.2f, max %.2f)", window.minimum(), window.maximum()), ""});
  }

  // The header is left out of the measuring, so that a long one is cut and does not cost the
  // readings their columns.
  const std::vector<Row> readings(rows.begin() + 1, rows.end());
  const Columns columns = fitting(readings, window_, fit.columns);
  std::vector<std::string> lines;
  lines.reserve(rows.size() + 1);
  for (const auto& row : rows) lines.push_back(line(row, columns, glyphs));
  // The general case would keep zero lines here and show only the count, losing the header.
  if (fit.rows == 1) {
    lines.resize(1);
  } else if (fit.rows > 0 && lines.size() > fit.rows) {
    // One row goes to the message itself: 13 lines in 8 rows keep 7 and hide 6.
    const std::size_t hidden = lines.size() - (fit.rows - 1);
    lines.resize(fit.rows - 1);
    lines.push_back(format("  ... %zu more lines below", hidden));
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += fit.columns > 0 ? clipped(lines[i], fit.columns) : lines[i];
    if (fit.rows == 0 || i + 1 < lines.size()) text += "\n";
  }
  return text;
}

}  // namespace sensor_helper
