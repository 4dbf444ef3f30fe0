/*
 * Feeds made-up snapshots to a history and reads the rendered text back. Small windows of two and
 * four readings check the figures, the escaping and the forgetting of old readings. A larger
 * history of 30 readings is rendered at a range of terminal sizes, where line counts, cell widths
 * and the presence of each column show what was given up.
 */
#include "client/watch_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sensor_helper {

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

sensor_helper::HelperSnapshot snapshot(double cpu, double fan) {
  sensor_helper::HelperSnapshot s;
  s.protocolVersion = 1;
  s.helperVersion = "1.0";
  s.sensors = {{"CPU", sensor_helper::HelperSnapshot::Sensor::Kind::cpu, cpu}};
  s.fans = {{0, fan, 1200, 6500, 1200}};
  s.power.system = 5.5;
  return s;
}

TEST(WatchScreen, ShowsHeaderSparklinesAndTheWindowsRange) {
  WatchHistory history(4);
  for (double cpu : {40.0, 50.0, 45.0}) history.add(snapshot(cpu, 2000 + cpu));
  const std::string screen = history.render({"2026-01-02 03:04:05", 2}, Glyphs::ascii);
  EXPECT_THAT(screen, ::testing::StartsWith("sensorctl watch"));
  EXPECT_THAT(screen, HasSubstr("2026-01-02 03:04:05"));
  EXPECT_THAT(screen, HasSubstr("helper 1.0 (protocol 1)"));
  EXPECT_THAT(screen, HasSubstr("every 2 s"));
  // The label fills 20 cells and a space follows. Three readings in a window of four give _#=, one
  // cell of padding and the separating space.
  EXPECT_THAT(screen, HasSubstr("  CPU                _#=  "));
  EXPECT_THAT(screen, HasSubstr("45.0 C  (min 40.0, max 50.0)  cpu"));
  EXPECT_THAT(screen, HasSubstr("2045 rpm  (min 2040, max 2050)"));
  EXPECT_THAT(screen, HasSubstr("5.50 W"));
  EXPECT_THAT(screen, Not(HasSubstr("\u00b0"))) << "ASCII glyphs: an ASCII screen";
  EXPECT_THAT(history.render({"t", 2}, Glyphs::unicode), HasSubstr("\u2581\u2588\u2585"));
}

TEST(WatchScreen, WindowSlidesAndForgetsReadingsThatWent) {
  WatchHistory history(2);
  history.add(snapshot(10, 1000));
  history.add(snapshot(90, 1000));
  history.add(snapshot(50, 1000));
  EXPECT_THAT(history.render({"t", 1}, Glyphs::ascii), HasSubstr("(min 50.0, max 90.0)"));

  sensor_helper::HelperSnapshot renamed = snapshot(30, 1000);
  // The name is part of the key, so this counts as another sensor: the old CPU window, with its
  // 90, is dropped and the new one holds only the 30.
  renamed.sensors[0].name = "CPU\x1b[31m";
  history.add(renamed);
  const std::string screen = history.render({"t", 1}, Glyphs::ascii);
  EXPECT_THAT(screen, HasSubstr("CPU\\e[31m")) << "escaped";
  EXPECT_THAT(screen, Not(HasSubstr("\x1b")));
  EXPECT_THAT(screen, HasSubstr("(min 30.0, max 30.0)")) << "a new reading starts a new window";
  EXPECT_THAT(screen, Not(HasSubstr("max 90.0")));
}

}  // namespace

// A screen like the default machine's: five temperatures, two fans, two power
// figures, after 30 readings.
WatchHistory fullHistory() {
  using Kind = sensor_helper::HelperSnapshot::Sensor::Kind;
  // The window is exactly as long as the run, so each sparkline is full and has no padding; the
  // test that searches for its end relies on this.
  WatchHistory history(30);
  for (int i = 0; i < 30; ++i) {
    sensor_helper::HelperSnapshot s;
    s.protocolVersion = 1;
    s.helperVersion = "1.0";
    // The temperatures repeat 40 to 46. The last reading but one (i = 28) is back at 40, so even
    // the shortest sparkline contains the lowest bar.
    const double t = 40 + i % 7;
    s.sensors = {{"CPU", Kind::cpu, t},
                 {"CPU Hottest Core", Kind::cpu, t + 5},
                 {"GPU", Kind::gpu, t - 3},
                 {"SSD", Kind::storage, t - 8},
                 {"Battery", Kind::battery, 30.2}};
    s.fans = {{0, 1187.0 + i, 1200, 6500, 1200}, {1, 2154.0 - i, 1700, 5800, 2150}};
    s.power.system = 5.1 + i * 0.01;
    s.power.adapter = 29.75;
    history.add(s);
  }
  return history;
}

std::vector<std::string> linesOf(const std::string& screen) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < screen.size()) {
    const std::size_t end = screen.find('\n', start);
    // An end of npos takes the rest of the text. A newline at the very end adds no empty line, so
    // screens with and without one count alike.
    lines.push_back(screen.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::size_t cellsOf(const std::string& line) {
  std::size_t cells = 0;
  for (char c : line) cells += (c & 0xC0) != 0x80 ? 1 : 0;
  return cells;
}

TEST(WatchScreen, FitsTheTerminalDroppingTheSparklineFirst) {
  const WatchHistory history = fullHistory();
  const WatchHeader header{"2026-01-02 03:04:05", 2};
  const std::string blocks = "\u2581";  // the lowest bar, in every full window here
  struct Case {
    ScreenFit fit;
    bool sparkline, range, kind;
    // 13 is the header, three section headings, five temperatures, two fans and two power figures.
    std::size_t lines;  // with the header
  };
  const Case cases[] = {
      {{0, 0}, true, true, true, 13},      // a pipe: everything
      {{150, 40}, true, true, true, 13},   // room for all of it
      {{80, 24}, true, true, true, 13},    // a shorter sparkline
      {{64, 24}, false, true, true, 13},   // no sparkline
      {{58, 24}, false, true, false, 13},  // no sparkline, no kind
      {{50, 8}, false, false, false, 8},   // values only; rows cut
      {{30, 5}, false, false, false, 5},   // values only
      {{20, 1}, false, false, false, 1},   // just the (cut) header
  };
  for (const auto& [fit, sparkline, range, kind, count] : cases) {
    SCOPED_TRACE(testing::Message() << fit.columns << "x" << fit.rows);
    for (Glyphs glyphs : {Glyphs::unicode, Glyphs::ascii}) {
      const std::string screen = history.render(header, glyphs, fit);
      const auto lines = linesOf(screen);
      ASSERT_EQ(lines.size(), count) << screen;
      // The first 20 cells are the title, three spaces and the start of the year.
      EXPECT_THAT(lines[0], ::testing::StartsWith(fit.columns == 20 ? "sensorctl watch   20"
                                                                    : "sensorctl watch"));
      for (const auto& line : lines) {
        if (fit.columns > 0) {
          EXPECT_LE(cellsOf(line), fit.columns) << line;
        }
      }
      const std::string cpu = count > 3 ? lines[2] : "";
      if (glyphs == Glyphs::unicode) {
        EXPECT_EQ(cpu.find(blocks) != std::string::npos, sparkline) << cpu;
      }
      EXPECT_EQ(cpu.find("(min ") != std::string::npos, range) << cpu;
      // Lower case matters: the label is CPU, so only the kind column can match.
      EXPECT_EQ(cpu.find(" cpu") != std::string::npos, kind) << cpu;
      // A terminal must not scroll: no newline after the last row.
      EXPECT_EQ(screen.back() == '\n', fit.rows == 0) << screen;
    }
  }
}

TEST(WatchScreen, ShortensSparklinesToTheLatestReadingsAndSaysWhatIsHidden) {
  const WatchHistory history = fullHistory();
  const auto full = linesOf(history.render({"t", 2}, Glyphs::ascii));
  const auto narrow = linesOf(history.render({"t", 2}, Glyphs::ascii, {80, 24}));
  ASSERT_EQ(full.size(), narrow.size());
  // "  CPU" padded to 20 columns, a space, then the sparkline: the narrow one
  // is the end of the full one (the latest readings).
  const std::string wide = full[2].substr(21, 30);
  // No ASCII bar is a space, so the first space ends the sparkline.
  const std::size_t shown = narrow[2].find(' ', 21) - 21;
  ASSERT_GT(shown, 4u);
  ASSERT_LT(shown, 30u);
  // Holds because both widths scale to the whole window's range, so a reading gets the same glyph
  // in both.
  EXPECT_EQ(narrow[2].substr(21, shown), wide.substr(30 - shown)) << full[2] << "\n" << narrow[2];

  const auto cut = linesOf(history.render({"t", 2}, Glyphs::ascii, {50, 8}));
  EXPECT_EQ(cut.back(), "  ... 6 more lines below");
  EXPECT_EQ(cut[1], "Temperatures");
}

}  // namespace sensor_helper
