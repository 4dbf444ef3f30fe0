// WatchOutput: where `sensorctl watch` draws. On a terminal that takes control
// sequences: one screen in place, on the alternate screen while there is one
// (left again when this ends, however watch ends; a counted watch then shows
// its last screen again), fitted to the terminal's size. Elsewhere (a pipe, a
// file, a dumb terminal): one screen after another, and no control sequence;
// a dumb terminal's screens are cut to its width.
//
// Owns nothing but what it knows of the terminal; writes through
// standard_output.h. Used by the one thread that runs watch. Absent controls
// mean the output takes no control sequence.
#pragma once

#include <optional>

#include "client/sparkline.h"
#include "client/terminal.h"
#include "client/watch_screen.h"

namespace sensor_helper {

namespace sensorctl {

class WatchOutput {
 public:
  // With `json`, nothing is drawn by this (watch writes documents itself).
  explicit WatchOutput(bool json);
  ~WatchOutput();
  WatchOutput(const WatchOutput&) = delete;
  WatchOutput& operator=(const WatchOutput&) = delete;

  // Reads the terminal's size again (after SIGWINCH).
  void measure();

  void draw(const WatchHistory& history, const WatchHeader& header, Glyphs glyphs);

  // At the end of a counted watch: the last screen stays visible, written
  // again below what the terminal showed before (only its width is fitted).
  void keepLast(const WatchHistory& history, const WatchHeader& header, Glyphs glyphs);

 private:
  void leaveAlternate();

  std::optional<TerminalControls> controls_;
  bool terminal_;
  ScreenFit fit_;
  bool drawn_ = false;
};

}  // namespace sensorctl

}  // namespace sensor_helper
