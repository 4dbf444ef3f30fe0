// The screen of `sensorctl watch`: a header line with the time and the
// helper's version, then every temperature, fan and power figure of the latest
// snapshot with a sparkline of its recent readings and the current, minimum
// and maximum values over that window.
//
// WatchHistory owns the windows, one per reading, keyed by what identifies it
// across snapshots (a sensor's name and kind, a fan's index, the power
// source). A reading that the latest snapshot no longer has is forgotten. Not
// thread-safe: one thread adds and renders.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "client/sparkline.h"
#include "contract/helper_snapshot.h"

namespace sensor_helper {

struct WatchHeader {
  std::string time;  // the local time of the snapshot, as shown
  double intervalSeconds = 0;
};

// The room the screen has, in character cells; 0 means no limit.
struct ScreenFit {
  std::size_t columns = 0;
  std::size_t rows = 0;
};

class WatchHistory {
 public:
  explicit WatchHistory(std::size_t window) : window_(window) {}

  void add(const sensor_helper::HelperSnapshot& snapshot);

  // The screen for the latest snapshot added; text from the helper is shown
  // with its control characters escaped. With ASCII glyphs the degree sign is
  // left out too, so the screen is plain ASCII apart from sensor names.
  //
  // Lines wider than `fit.columns` lose, in turn, the older part of their
  // sparklines, the sparklines, the sensors' kinds and the ranges, and are
  // then cut. With `fit.rows`, the header stays and the lines below that do
  // not fit give way to one saying how many are hidden; the last line then
  // has no newline, so that a terminal does not scroll the header away.
  std::string render(const WatchHeader& header, Glyphs glyphs, ScreenFit fit = {}) const;

 private:
  std::size_t window_;
  sensor_helper::HelperSnapshot latest_;
  std::map<std::string, ReadingWindow> readings_;
};

}  // namespace sensor_helper
