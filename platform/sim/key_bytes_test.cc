// The value bytes of a key, held in place or on the heap.
#include "platform/sim/key_bytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sim::KeyBytes;

// Byte i is i * 7 + 1, cut to eight bits: 1, 8, 15 and so on. Neighbours differ and the first zero
// comes at index 73, so a lost, shifted or cleared byte shows.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

// Around the size where the bytes leave the record: each survives copies,
// moves and assignments between sizes with its bytes intact.
TEST(KeyBytes, KeepsTheirBytesThroughCopiesAndMovesAtEverySize) {
  // With a capacity of 8, sizes up to 8 stay in place and 9, 32 and 1000 take a heap block, so
  // pairing them covers every change of storage in both directions.
  const std::size_t sizes[] = {0,
                               1,
                               2,
                               KeyBytes::kInlineCapacity - 1,
                               KeyBytes::kInlineCapacity,
                               KeyBytes::kInlineCapacity + 1,
                               32,
                               1000};
  for (const std::size_t n : sizes) {
    const auto expected = counting(n);
    const KeyBytes bytes(expected);
    ASSERT_EQ(bytes.size(), n);
    EXPECT_EQ(bytes.empty(), n == 0);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected) << n;
    KeyBytes copy(bytes);
    EXPECT_EQ(copy, bytes) << n;
    KeyBytes moved(std::move(copy));
    EXPECT_EQ(moved, bytes) << n;
    // NOLINTNEXTLINE(bugprone-use-after-move): what a move leaves is defined: empty.
    EXPECT_TRUE(copy.empty()) << n;
    // The target starts with bytes of its own. Going from 1000 bytes to 2, its block must be freed
    // before the new bytes are written, as pointer and bytes share one union.
    for (const std::size_t other : sizes) {
      KeyBytes target(counting(other));
      target = bytes;
      EXPECT_EQ(target, bytes) << n << " over " << other;
      KeyBytes source(bytes);
      KeyBytes movedInto(counting(other));
      movedInto = std::move(source);
      EXPECT_EQ(movedInto, bytes) << n << " over " << other;
      // NOLINTNEXTLINE(bugprone-use-after-move): what a move leaves is defined: empty.
      EXPECT_TRUE(source.empty());
    }
    // Both sides are the same object here, so assignment returns before anything is released.
    KeyBytes self(expected);
    const KeyBytes& alias = self;
    self = alias;
    EXPECT_EQ(self, bytes) << n;
  }
}

// Counts are compared as well as bytes: {1, 2} and {1, 2, 0} differ although the unused places in
// the record are zero.
TEST(KeyBytes, EqualOnlyWithTheSameBytes) {
  EXPECT_EQ(KeyBytes({1, 2}), KeyBytes(std::vector<std::uint8_t>{1, 2}));
  EXPECT_NE(KeyBytes({1, 2}), KeyBytes({1, 3}));
  EXPECT_NE(KeyBytes({1, 2}), KeyBytes({1, 2, 0}));
  EXPECT_NE(KeyBytes(), KeyBytes({0}));
  auto longer = counting(40);
  KeyBytes a(longer);
  // Changes only the last byte of a heap value, so the comparison has to reach the end of the
  // block.
  longer[39] ^= 1;
  EXPECT_NE(a, KeyBytes(longer));
}

TEST(KeyBytes, FromHexSpellsTwoDigitsAByte) {
  struct Case {
    const char* hex;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  const Case cases[] = {
      {"", std::vector<std::uint8_t>{}},
      {"2e80", std::vector<std::uint8_t>{0x2e, 0x80}},
      {"aBcD", std::vector<std::uint8_t>{0xab, 0xcd}},
      {"000102030405060708090a0b0c0d0e0f10",
       std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"2e8", std::nullopt},
      {"2g", std::nullopt},
      {"0x", std::nullopt},
      {"000102030405060708090a0b0c0d0e0f1z", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto bytes = KeyBytes::fromHex(c.hex);
    // Empty text gives a present value of no bytes, which is not the same as an absent one.
    ASSERT_EQ(bytes.has_value(), c.bytes.has_value()) << c.hex;
    if (bytes) {
      EXPECT_EQ(*bytes, KeyBytes(*c.bytes)) << c.hex;
    }
  }
}

}  // namespace
