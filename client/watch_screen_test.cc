#include "client/watch_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  renamed.sensors[0].name = "CPU\x1b[31m";
  history.add(renamed);
  const std::string screen = history.render({"t", 1}, Glyphs::ascii);
  EXPECT_THAT(screen, HasSubstr("CPU\\e[31m")) << "escaped";
  EXPECT_THAT(screen, Not(HasSubstr("\x1b")));
  EXPECT_THAT(screen, HasSubstr("(min 30.0, max 30.0)")) << "a new reading starts a new window";
  EXPECT_THAT(screen, Not(HasSubstr("max 90.0")));
}

}  // namespace
