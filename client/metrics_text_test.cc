/*
 * Builds small snapshots by hand, formats them and looks for exact pieces of the resulting text,
 * so the order of the families and the wording of their help lines are left open. The tests cover
 * readings that are present, readings that are absent, and label escaping. They share no state.
 */
#include "client/metrics_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sensor_helper {

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Metrics, EveryReadingIsAGaugeInBaseUnits) {
  sensor_helper::HelperSnapshot s;
  s.protocolVersion = 1;
  s.helperVersion = "1.0";
  // 48.99609375 is 48 + 255/256, exact in binary, so all its digits must appear; six significant
  // digits would give 48.9961.
  s.sensors = {{"CPU", sensor_helper::HelperSnapshot::Sensor::Kind::cpu, 48.99609375},
               {"SSD", sensor_helper::HelperSnapshot::Sensor::Kind::storage, 39.25}};
  s.fans = {{1, 2154, 1700, 5800, 2150}};
  s.power.adapter = 29.75;
  const std::string text = formatMetrics(s);
  EXPECT_THAT(text, HasSubstr("# TYPE sensor_helper_temperature_celsius gauge\n"));
  EXPECT_THAT(text, HasSubstr("sensor_helper_temperature_celsius{name=\"CPU\",kind=\"cpu\"} "
                              "48.99609375\n"));
  EXPECT_THAT(text, HasSubstr("{name=\"SSD\",kind=\"storage\"} 39.25\n"));
  EXPECT_THAT(text, HasSubstr("sensor_helper_fan_speed_rpm{fan=\"1\"} 2154\n"));
  EXPECT_THAT(text, HasSubstr("sensor_helper_fan_target_rpm{fan=\"1\"} 2150\n"));
  EXPECT_THAT(text, HasSubstr("sensor_helper_power_watts{source=\"adapter\"} 29.75\n"));
  EXPECT_THAT(text, Not(HasSubstr("source=\"system\""))) << "absent power is left out";
  EXPECT_THAT(text,
              HasSubstr("sensor_helper_info{helper_version=\"1.0\",protocol_version=\"1\"} 1"));
  EXPECT_EQ(text.back(), '\n');
}

TEST(Metrics, FamiliesWithoutSamplesAreLeftOut) {
  sensor_helper::HelperSnapshot s;
  // The names sought would also occur in # TYPE lines, so a header without samples fails as well.
  const std::string text = formatMetrics(s);
  EXPECT_THAT(text, Not(HasSubstr("celsius")));
  EXPECT_THAT(text, Not(HasSubstr("rpm")));
  EXPECT_THAT(text, Not(HasSubstr("watts")));
}

TEST(Metrics, LabelValuesAreEscaped) {
  // Backslash, quote and line feed each become two characters, while the tab passes through as it
  // is.
  EXPECT_EQ(escapeLabelValue("a\\b\"c\nd\te"), "a\\\\b\\\"c\\nd\te");
}

}  // namespace

}  // namespace sensor_helper
