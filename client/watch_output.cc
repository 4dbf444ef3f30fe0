/*
 * Sends each screen to standard output, in place or one after another depending on the terminal
 * controls found at construction. The measured size is kept between draws, so it stays the same
 * until measure runs again. Leaving the alternate screen is shared by keepLast and the destructor.
 */
#include "client/watch_output.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "client/standard_output.h"

namespace sensor_helper {

namespace sensorctl {

WatchOutput::WatchOutput(bool json)
    : controls_(json ? std::nullopt : terminalControls(STDOUT_FILENO)),
      terminal_(!json && ::isatty(STDOUT_FILENO) != 0) {
  if (controls_) out(controls_->enterAlternate);
  measure();
}

WatchOutput::~WatchOutput() { leaveAlternate(); }

void WatchOutput::measure() {
  fit_ = {};
  if (!terminal_) return;
  if (auto size = terminalSize(STDOUT_FILENO)) {
    fit_.columns = size->columns;
    if (controls_) fit_.rows = size->rows;
  }
}

void WatchOutput::draw(const WatchHistory& history, const WatchHeader& header, Glyphs glyphs) {
  out(controls_ ? std::string_view(controls_->clearScreen) : (drawn_ ? "\n" : ""));
  out(history.render(header, glyphs, fit_));
  drawn_ = true;
}

void WatchOutput::keepLast(const WatchHistory& history, const WatchHeader& header, Glyphs glyphs) {
  if (!controls_ || controls_->leaveAlternate.empty() || !drawn_) return;
  leaveAlternate();
  out(history.render(header, glyphs, {fit_.columns, 0}));
}

void WatchOutput::leaveAlternate() {
  if (controls_ && !controls_->leaveAlternate.empty()) {
    out(controls_->leaveAlternate);
    std::fflush(stdout);
    // Emptied so that the destructor sends nothing more after keepLast has already left the
    // screen.
    controls_->leaveAlternate.clear();
  }
}

}  // namespace sensorctl

}  // namespace sensor_helper
