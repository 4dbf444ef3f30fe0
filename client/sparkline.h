// Sparklines: a row of bar glyphs, one per reading, scaled between the
// window's minimum and maximum. Pure functions and plain values; any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace sensor_helper {

// Which glyphs draw the bars: the eight Unicode block elements (for a UTF-8
// terminal) or eight ASCII characters rising in weight.
enum class Glyphs { unicode, ascii };

// One bar per value, lowest glyph for `low` and highest for `high`. When the
// two are equal (a flat window) every bar is the lowest glyph.
std::string sparkline(const std::deque<double>& values, double low, double high, Glyphs glyphs);

// The most recent readings of one value, oldest first, at most `capacity` of
// them. An empty window has no current value, minimum or maximum: callers
// check empty() first.
class ReadingWindow {
 public:
  explicit ReadingWindow(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void add(double value);
  bool empty() const { return values_.empty(); }
  const std::deque<double>& values() const { return values_; }
  double current() const { return values_.back(); }
  double minimum() const;
  double maximum() const;

 private:
  std::size_t capacity_;
  std::deque<double> values_;
};

}  // namespace sensor_helper
