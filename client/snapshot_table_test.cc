/*
 * Formats hand-built snapshots and checks the table text for two things: control characters from
 * the snapshot come out escaped, and the degree sign depends on the glyph choice.
 */
#include "client/snapshot_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace sensor_helper {

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SnapshotTable, ShowsTheHelpersTextEscaped) {
  sensor_helper::HelperSnapshot s;
  s.protocolVersion = 1;
  s.helperVersion = "1.0\x1b]0;owned\x07";
  // ESC [2J clears a terminal and CR LF would break the row, so each must come out as visible
  // text.
  s.sensors = {{"CPU\x1b[2J\r\n", sensor_helper::HelperSnapshot::Sensor::Kind::cpu, 50}};
  const std::string table = formatSnapshotTable(s, Glyphs::unicode);
  EXPECT_THAT(table, HasSubstr("CPU\\e[2J\\r\\n"));
  EXPECT_THAT(table, HasSubstr("helper 1.0\\e]0;owned\\x07"));
  EXPECT_THAT(table, Not(HasSubstr("\x1b")));
  EXPECT_THAT(table, Not(HasSubstr("\r")));
}

TEST(SnapshotTable, WritesTheDegreeSignOnlyWithUnicode) {
  sensor_helper::HelperSnapshot s;
  s.protocolVersion = 1;
  s.helperVersion = "1.0";
  s.sensors = {{"CPU", sensor_helper::HelperSnapshot::Sensor::Kind::cpu, 48.99609375}};
  // Both lines give the unit three columns, so cpu starts at the same place.
  const struct {
    Glyphs glyphs;
    const char* line;
  } cases[] = {
      {Glyphs::unicode, "  CPU                   49.0 \u00b0C   cpu\n"},
      {Glyphs::ascii, "  CPU                   49.0 C    cpu\n"},
  };
  for (const auto& [glyphs, line] : cases) {
    const std::string table = formatSnapshotTable(s, glyphs);
    EXPECT_THAT(table, HasSubstr(line));
    if (glyphs == Glyphs::ascii) {
      // The degree sign takes two bytes in UTF-8, both with the high bit set, so one left in the
      // table would fail here.
      EXPECT_TRUE(std::all_of(table.begin(), table.end(), [](char c) { return (c & 0x80) == 0; }))
          << table;
    }
  }
}

}  // namespace

}  // namespace sensor_helper
