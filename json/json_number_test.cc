/*
 * Checks which decimal texts exactInteger turns into a signed 64-bit integer and which it refuses,
 * by a table of texts and expected results.
 */
#include "json/json_number.h"

#include <gtest/gtest.h>

namespace sensor_helper {

namespace {

TEST(ExactInteger, DecidesOnTheDecimalText) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // The value decides, not the notation: 2500e-2 is 25 and passes, 250e-2 is 2.5 and does not. A
  // double would round 2.0000000000000000001 to 2, so that row catches a reading through one.
  const Case cases[] = {
      {"2", 2},
      {"2.0", 2},
      {"1e2", 100},
      {"1E+2", 100},
      {"250e-2", std::nullopt},
      {"2500e-2", 25},
      {"-0", 0},
      {"0.000e99999999999", 0},
      {"2.5", std::nullopt},
      {"0.5", std::nullopt},
      {"1e-1", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"9.223372036854775807e18", INT64_MAX},
      {"1e19", std::nullopt},
      {"1e400", std::nullopt},
      {"2.0000000000000000001", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1e", std::nullopt},
      {"12x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exactInteger(c.text), c.expected) << c.text;
  }
}

}  // namespace

}  // namespace sensor_helper
