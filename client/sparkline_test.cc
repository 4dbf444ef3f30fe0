/*
 * Pins down how readings map onto eight glyphs between a given low and high, and how a fixed-size
 * window drops its oldest reading and keeps its range right.
 */
#include "client/sparkline.h"

#include <gtest/gtest.h>

namespace sensor_helper {

namespace {

TEST(Sparkline, ScalesBetweenTheWindowsLowAndHigh) {
  const std::deque<double> rising{0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(sparkline(rising, 0, 7, Glyphs::unicode),
            "\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588");
  EXPECT_EQ(sparkline(rising, 0, 7, Glyphs::ascii), "_.-:=+*#");
  EXPECT_EQ(sparkline({50, 40, 45}, 40, 50, Glyphs::ascii), "#_=");
}

TEST(Sparkline, FlatOrEmptyWindowsAndOutOfRangeValues) {
  EXPECT_EQ(sparkline({3, 3, 3}, 3, 3, Glyphs::ascii), "___");
  EXPECT_EQ(sparkline({}, 0, 1, Glyphs::unicode), "");
  EXPECT_EQ(sparkline({-5, 15}, 0, 10, Glyphs::ascii), "_#") << "clamped to the ends";
}

TEST(ReadingWindow, KeepsTheLatestReadingsAndTheirRange) {
  ReadingWindow window(3);
  EXPECT_TRUE(window.empty());
  for (double v : {5.0, 1.0, 9.0, 4.0}) window.add(v);
  EXPECT_EQ(window.values(), (std::deque<double>{1, 9, 4})) << "the oldest fell out";
  EXPECT_EQ(window.current(), 4);
  EXPECT_EQ(window.minimum(), 1);
  EXPECT_EQ(window.maximum(), 9);
  window.add(2);
  EXPECT_EQ(window.maximum(), 9);
  // The window goes from 9, 4, 2 to 4, 2, 3 and then to 2, 3, 3, so the maximum has to come from
  // the readings left, not from a running record.
  window.add(3);
  window.add(3);
  EXPECT_EQ(window.maximum(), 3) << "the 9 left the window";
  EXPECT_EQ(window.minimum(), 2);
}

}  // namespace

}  // namespace sensor_helper
