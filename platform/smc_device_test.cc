// The record protocol every SMC backend shares: argument checks, and each
// command answered from a key store with the reply's fields as the record
// defines them.
#include "platform/smc_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace sensor_helper {

namespace {

constexpr std::uint32_t kPresent = 0x54433050;     // "TC0P"
constexpr std::uint32_t kUnreadable = 0x42303030;  // "B000"
constexpr std::uint32_t kLong = 0x4c4f4e47;        // "LONG": 40 value bytes

// Two keys and one more that cannot be read; records what it was asked.
class FakeStore : public platform::SMCKeyStore {
 public:
  // kUnreadable has information like the others, so a key can be listed and still fail its read.
  std::optional<Information> information(std::uint32_t key) override {
    if (key != kPresent && key != kUnreadable && key != kLong) return std::nullopt;
    return Information{key == kLong ? 40u : 2u, 0x73703738, 0x80};
  }
  Read read(std::uint32_t key, std::span<std::uint8_t> bytes) override {
    if (key == kUnreadable) {
      bytes[0] = 0xee;  // written, yet the reply must not carry it
      // The size stays 0, and the caller looks only at the result byte when it is not 0.
      return {SMCParam::kNotReadable};
    }
    if (key != kPresent && key != kLong) return {SMCParam::kKeyNotFound};
    std::vector<std::uint8_t> value(key == kLong ? 40 : 2);
    // Bytes count up from 1, never 0, so a value byte can't be mistaken for the zeros that fill
    // the rest of the record.
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i + 1);
    // The span is the reply's 32-byte field, so kLong's 40 bytes are cut to 32; without the
    // minimum the copy would run past the record.
    const std::size_t size = std::min(value.size(), bytes.size());
    std::copy_n(value.begin(), size, bytes.begin());
    return {0, size};
  }
  std::optional<std::uint32_t> keyAtIndex(std::uint32_t index) override {
    if (index == 0) return kPresent;
    return std::nullopt;
  }
  // Counts the requests that got past the argument checks, which come before this call.
  void observe(const SMCParam&) override { ++observed; }

  int observed = 0;
};

// Builds a request with every unused field zero. The index of keyAtIndex travels in data32, not in
// key, so those cases pass 0 as the key.
SMCParam request(std::uint8_t command, std::uint32_t key, std::uint32_t data32 = 0) {
  SMCParam r;
  std::memset(&r, 0, sizeof r);
  r.data8 = command;
  r.key = key;
  r.data32 = data32;
  return r;
}

TEST(SMCDevice, WrongSelectorSizeOrPointerIsABadArgumentAndNotObserved) {
  FakeStore store;
  const SMCParam in = request(SMCParam::keyInformation, kPresent);
  SMCParam out{};
  std::size_t size = sizeof out;
  // One byte short, 79 instead of 80, in a variable of its own so that the other cases keep a
  // correct output size.
  std::size_t small = sizeof out - 1;
  struct Case {
    const char* what;
    std::uint32_t selector;
    const void* input;
    std::size_t inputSize;
    void* output;
    std::size_t* outputSize;
  };
  // Each case spoils one argument and leaves the other five valid, so a check that goes missing
  // fails under its own name.
  const Case cases[] = {
      {"selector", 3, &in, sizeof in, &out, &size},
      {"input size", SMCParam::kSelector, &in, sizeof in - 1, &out, &size},
      {"no input", SMCParam::kSelector, nullptr, sizeof in, &out, &size},
      {"no output", SMCParam::kSelector, &in, sizeof in, nullptr, &size},
      {"no output size", SMCParam::kSelector, &in, sizeof in, &out, nullptr},
      {"output size", SMCParam::kSelector, &in, sizeof in, &out, &small},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        platform::answerSMCCall(store, c.selector, c.input, c.inputSize, c.output, c.outputSize),
        SMCParam::kBadArgument)
        << c.what;
  }
  // One store serves all six cases, so a single request observed before its arguments were checked
  // would show here.
  EXPECT_EQ(store.observed, 0);
}

TEST(SMCDevice, EachCommandIsAnsweredFromTheStore) {
  struct Case {
    const char* what;
    SMCParam in;
    // 0 whenever the result is not 0: a failed request does not get its key echoed.
    std::uint32_t key;  // the reply's key
    std::uint8_t result;
    // Nonzero only for the information that was found; it also tells the loop below whether to
    // expect a type and attributes.
    std::uint32_t dataSize;
    std::vector<std::uint8_t> bytes;  // the reply's first bytes; the rest zero
  };
  // The values 1 to 32, what is left of kLong's 40 bytes once the reply is full.
  std::vector<std::uint8_t> first32(32);
  for (std::size_t i = 0; i < first32.size(); ++i) first32[i] = static_cast<std::uint8_t>(i + 1);
  const Case cases[] = {
      {"information", request(SMCParam::keyInformation, kPresent), kPresent, 0, 2, {}},
      {"information, not found",
       request(SMCParam::keyInformation, 1),
       0,
       SMCParam::kKeyNotFound,
       0,
       {}},
      {"read", request(SMCParam::readBytes, kPresent), kPresent, 0, 0, {1, 2}},
      {"read, 32 of 40 bytes", request(SMCParam::readBytes, kLong), kLong, 0, 0, first32},
      {"read, not found", request(SMCParam::readBytes, 1), 0, SMCParam::kKeyNotFound, 0, {}},
      {"read, unreadable",
       request(SMCParam::readBytes, kUnreadable),
       0,
       SMCParam::kNotReadable,
       0,
       {}},
      {"key at index", request(SMCParam::keyAtIndex, 0, 0), kPresent, 0, 0, {}},
      {"key past the end", request(SMCParam::keyAtIndex, 0, 1), 0, SMCParam::kKeyNotFound, 0, {}},
      {"another command", request(7, kPresent), 0, SMCParam::kBadCommand, 0, {}},
  };
  for (const auto& c : cases) {
    // A fresh store for each case, so that the count of observed requests is exactly 1.
    FakeStore store;
    SMCParam out;
    // Filled with 0xff, so a field the reply fails to overwrite can't pass for a zero.
    std::memset(&out, 0xff, sizeof out);
    std::size_t size = sizeof out;
    // The call returns 0 even when the key is missing or the command unknown; those outcomes are
    // in the result byte. Stops here on failure, as the record would then hold nothing to compare.
    ASSERT_EQ(platform::answerSMCCall(store, SMCParam::kSelector, &c.in, sizeof c.in, &out, &size),
              0)
        << c.what;
    EXPECT_EQ(store.observed, 1) << c.what;
    EXPECT_EQ(size, sizeof out) << c.what;
    EXPECT_EQ(out.key, c.key) << c.what;
    EXPECT_EQ(out.result, c.result) << c.what;
    EXPECT_EQ(out.keyInfo.dataSize, c.dataSize) << c.what;
    EXPECT_EQ(out.keyInfo.dataType, c.dataSize ? 0x73703738u : 0u) << c.what;
    EXPECT_EQ(out.keyInfo.dataAttributes, c.dataSize ? 0x80 : 0) << c.what;
    std::vector<std::uint8_t> expected = c.bytes;
    // Pads with zeros to the full 32 bytes: {1, 2} becomes 1, 2 and thirty zeros. For the
    // unreadable key all 32 must be zero, which catches the 0xee its read leaves behind.
    expected.resize(sizeof out.bytes);
    EXPECT_EQ(std::vector<std::uint8_t>(out.bytes, out.bytes + sizeof out.bytes), expected)
        << c.what;
  }
}

}  // namespace

}  // namespace sensor_helper
