#include "client/snapshot_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SnapshotTable, ShowsTheHelpersTextEscaped) {
  sensor_helper::HelperSnapshot s;
  s.protocolVersion = 1;
  s.helperVersion = "1.0\x1b]0;owned\x07";
  s.sensors = {{"CPU\x1b[2J\r\n", sensor_helper::HelperSnapshot::Sensor::Kind::cpu, 50}};
  const std::string table = formatSnapshotTable(s);
  EXPECT_THAT(table, HasSubstr("CPU\\e[2J\\r\\n"));
  EXPECT_THAT(table, HasSubstr("helper 1.0\\e]0;owned\\x07"));
  EXPECT_THAT(table, Not(HasSubstr("\x1b")));
  EXPECT_THAT(table, Not(HasSubstr("\r")));
}

}  // namespace
