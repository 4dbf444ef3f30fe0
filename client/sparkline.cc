/*
 * Draws each reading as one of eight glyphs by its place between two bounds, and keeps the limited
 * run of recent readings that such bounds can be taken from.
 */
#include "client/sparkline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace sensor_helper {

namespace {

constexpr std::array<std::string_view, 8> kBlocks = {"\u2581", "\u2582", "\u2583", "\u2584",
                                                     "\u2585", "\u2586", "\u2587", "\u2588"};
constexpr std::array<std::string_view, 8> kAscii = {"_", ".", "-", ":", "=", "+", "*", "#"};

}  // namespace

std::string sparkline(const std::deque<double>& values, double low, double high, Glyphs glyphs) {
  const auto& set = glyphs == Glyphs::unicode ? kBlocks : kAscii;
  const double span = high - low;
  std::string line;
  for (double value : values) {
    std::size_t level = 0;
    // A zero, negative, infinite or NaN span leaves the level at 0 instead of dividing by it.
    if (span > 0 && std::isfinite(span)) {
      // For 45 between 40 and 50 this is 0.5 * 7 = 3.5, which lround takes to 4, the fifth glyph;
      // values outside the bounds get an end glyph.
      const double scaled =
          std::clamp((value - low) / span, 0.0, 1.0) * static_cast<double>(set.size() - 1);
      level = static_cast<std::size_t>(std::lround(scaled));
    }
    line += set[level];
  }
  return line;
}

void ReadingWindow::add(double value) {
  values_.push_back(value);
  while (values_.size() > capacity_) values_.pop_front();
}

// Scans the window at each call, so add has no stored extreme to repair when the oldest reading
// drops out.
double ReadingWindow::minimum() const { return *std::min_element(values_.begin(), values_.end()); }

double ReadingWindow::maximum() const { return *std::max_element(values_.begin(), values_.end()); }

}  // namespace sensor_helper
