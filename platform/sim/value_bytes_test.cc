// The value bytes of a simulated key: inside the object up to kInline bytes,
// on the heap beyond, and alike either way.
#include "platform/sim/value_bytes.h"

#include <gtest/gtest.h>

#include <numeric>
#include <utility>
#include <vector>

namespace sensor_helper {

namespace {

using sim::ValueBytes;

std::vector<std::uint8_t> counting(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// Each size is kept whole by each way of making, copying and moving a value,
// whatever size it held before, and the source of a copy is left as it was.
TEST(ValueBytes, KeepsEveryByteAcrossTheInlineLimit) {
  const std::size_t sizes[] = {
      0, 1, 4, ValueBytes::kInline - 1, ValueBytes::kInline, ValueBytes::kInline + 1, 200};
  for (const std::size_t size : sizes) {
    const auto expected = counting(size, 7);
    for (const std::size_t before : sizes) {
      ValueBytes assigned(counting(before, 100));
      assigned.assign(expected.begin(), expected.end());
      EXPECT_EQ(assigned, expected) << size << " after " << before;

      const ValueBytes made(expected);
      ValueBytes copied(counting(before, 50));
      copied = made;
      EXPECT_EQ(copied, expected) << size << " after " << before;
      EXPECT_EQ(made, expected) << size << ": the source of a copy";
      EXPECT_EQ(ValueBytes(made), expected) << size;

      ValueBytes source(expected);
      ValueBytes moved(counting(before, 50));
      moved = std::move(source);
      EXPECT_EQ(moved, expected) << size << " after " << before;
      EXPECT_EQ(ValueBytes(std::move(moved)), expected) << size;

      ValueBytes ownBytes(expected);
      ownBytes.assign(ownBytes.begin(), ownBytes.end());
      EXPECT_EQ(ownBytes, expected) << size << ": its own bytes";

      ValueBytes written(counting(before, 50));
      std::uint8_t* to = written.overwrite(size);
      std::copy(expected.begin(), expected.end(), to);
      EXPECT_EQ(written.size(), size);
      EXPECT_EQ(written.toVector(), expected) << size << " after " << before;
    }
  }
}

TEST(ValueBytes, ComparesByEveryByte) {
  struct Case {
    std::vector<std::uint8_t> a;
    std::vector<std::uint8_t> b;
    bool same;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{1, 2}, {1, 2}, true},
      {{1, 2}, {1, 3}, false},
      {{1, 2}, {1, 2, 0}, false},
      {{}, {0}, false},
      {counting(40, 1), counting(40, 1), true},
      {counting(40, 1), counting(33, 1), false},
      {counting(40, 1), counting(40, 2), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValueBytes(c.a) == ValueBytes(c.b), c.same) << c.a.size() << " " << c.b.size();
    EXPECT_EQ(ValueBytes(c.a) == c.b, c.same) << c.a.size() << " " << c.b.size();
  }
  EXPECT_EQ((ValueBytes{0x2e, 0x80}), (std::vector<std::uint8_t>{0x2e, 0x80}));
}

}  // namespace

}  // namespace sensor_helper
