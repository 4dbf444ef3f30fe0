// Byte order and hex, both ways.
#include "platform/bytes.h"

#include <gtest/gtest.h>

namespace sensor_helper {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Eight bytes fill the 64-bit result exactly, so the 0xff case shows that the first byte survives
// all the shifts. The code with 0xc3 fails if a byte is widened as a signed char, because its sign
// bits would overwrite the bytes before it.
TEST(Bytes, ByteOrder) {
  const Bytes bytes{0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(platform::bigEndian(bytes), 0x12345678u);
  EXPECT_EQ(platform::littleEndian(bytes), 0x78563412u);
  EXPECT_EQ(platform::bigEndian(std::span(bytes).first(2)), 0x1234u);
  EXPECT_EQ(platform::bigEndian(Bytes{}), 0u);
  EXPECT_EQ(platform::bigEndian(Bytes{0xff, 0, 0, 0, 0, 0, 0, 1}), 0xff00000000000001u);
  EXPECT_EQ(platform::fourCharCode("TC0P"), 0x54433050u);
  EXPECT_EQ(platform::fourCharCode("ui8 "), 0x75693820u);
  EXPECT_EQ(platform::fourCharCode("TC\xc3\xa9"), 0x5443c3a9u) << "bytes above 0x7f stay unsigned";
  EXPECT_EQ(platform::fourCharCode("TC0"), std::nullopt);
  EXPECT_EQ(platform::fourCharCode("TC0PP"), std::nullopt);
}

TEST(Bytes, HexBothWays) {
  // Empty text is valid and gives an empty vector, not an absent one.
  EXPECT_EQ(platform::fromHex(""), Bytes{});
  EXPECT_EQ(platform::fromHex("2e80"), (Bytes{0x2e, 0x80}));
  EXPECT_EQ(platform::fromHex("2E80fF09"), (Bytes{0x2e, 0x80, 0xff, 0x09}));
  // Only "2e8" fails on its length; the others have an even length and fail on a character,
  // including the blanks, sign and "0x" that number parsers often accept.
  for (const char* bad : {"2e8", "zz", "0g", " 1", "1 ", "-1", "0x"}) {
    EXPECT_EQ(platform::fromHex(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(platform::toHex(Bytes{}), "");
  EXPECT_EQ(platform::toHex(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  Bytes every(256);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(platform::fromHex(platform::toHex(every)), every);
}

}  // namespace

}  // namespace sensor_helper
