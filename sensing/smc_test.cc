/*
 * Tests the SMC client from the inside out: key codes, decoding by type, single values, then the
 * walk over all keys. Most client tests run against a simulated device, often through a kernel
 * that can fail chosen requests, and count the calls to tell where a lookup stopped or whether a
 * cache answered. The last tests turn to the simulated device itself, since the others rely on its
 * counting, its lookup and its refusals.
 */
#include "sensing/smc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "platform/sim/simulated_smc.h"
#include "platform/sim/test_profiles.h"
#include "sensing/smc_test_peer.h"

namespace sensor_helper {

namespace {

using sim::FaultyKernel;
using sim::SimulatedSMC;
using sim::testing::hexBytes;
using sim::testing::profileWith;
using sim::testing::smcKey;
using ::testing::ElementsAre;
using Fault = FaultyKernel::Fault;

constexpr std::uint8_t kInfo = SMCParam::keyInformation;
constexpr std::uint8_t kRead = SMCParam::readBytes;
constexpr std::uint8_t kIndex = SMCParam::keyAtIndex;

// The array type admits only literals of four characters plus the terminator, so the optional is
// known to hold a value when it is dereferenced.
std::uint32_t code(const char (&text)[5]) { return *SMC::keyCode(text); }

TEST(SMCKeyCode, FirstByteIsMostSignificant) {
  EXPECT_EQ(SMC::keyCode("TC0P"), 0x54433050u);
  EXPECT_EQ(SMC::keyCode("#KEY"), 0x234B4559u);
  EXPECT_EQ(SMC::keyCode("sp78"), 0x73703738u);
  // Bytes from 0x80 up must enter the code unsigned; sign extension would overwrite the bytes
  // above them.
  EXPECT_EQ(SMC::keyCode("TC\xc3\xa9"), 0x5443C3A9u);
  EXPECT_FALSE(SMC::keyCode("TC0"));
  EXPECT_FALSE(SMC::keyCode("TC0PX"));
}

TEST(SMCDecode, TableOfTypes) {
  struct Case {
    const char* type;
    const char* hex;
    std::optional<double> expected;
  };
  // ui8, ui16, sp78 and fpe2 decode their leading bytes and ignore extra ones, while ui32 and flt
  // need exactly four. Worked values: sp78 ff80 is -128 / 256 = -0.5, fpe2 0a00 is 2560 / 4 = 640,
  // and flt 00004842 is little-endian, 0x42480000, hence 50.
  const Case cases[] = {
      {"ui8 ", "2a", 42},
      {"ui8 ", "ff00", 255},
      {"ui8 ", "", std::nullopt},
      {"ui16", "0102", 258},
      {"ui16", "010203", 258},
      {"ui16", "01", std::nullopt},
      {"ui32", "01020304", 16909060},
      {"ui32", "ffffffff", 4294967295.0},
      {"ui32", "0102", std::nullopt},
      {"ui32", "0102030405", std::nullopt},
      {"sp78", "2e80", 46.5},
      {"sp78", "ff80", -0.5},
      {"sp78", "8100", -127},
      {"sp78", "2e", std::nullopt},
      {"fpe2", "0a00", 640},
      {"fpe2", "ffff", 16383.75},
      {"fpe2", "0a", std::nullopt},
      {"flt ", "00004842", 50},
      {"flt ", "0000", std::nullopt},
      {"flt ", "0000484200", std::nullopt},
      {"si8 ", "05", std::nullopt},
      {"ch8*", "41424344", std::nullopt},
      {"flag", "01", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SMC::decode(hexBytes(c.hex), *SMC::keyCode(c.type)), c.expected)
        << c.type << " " << c.hex;
  }
  // NaN passes through decode: the callers filter.
  EXPECT_TRUE(std::isnan(*SMC::decode(hexBytes("0000c07f"), code("flt "))));
}

class SMCTest : public ::testing::Test {
 protected:
  // Indices 0 to 4 in this order, matching the count of five in "#KEY". The key at index 3 has
  // bytes outside ASCII, and the false on "TH0a" makes its reads fail while its key information
  // still succeeds.
  SimulatedSMC device{profileWith({
      smcKey("#KEY", "ui32", "00000005"),
      smcKey("F0Ac", "fpe2", "1c20"),
      smcKey("TC0P", "sp78", "2e80"),
      smcKey("TC\xc3\xa9", "sp78", "2000"),
      smcKey("TH0a", "sp78", "2400", false),
  })};
  // Refers to device, so it must be declared after it.
  FaultyKernel kernel{device};
};

TEST_F(SMCTest, OpensAndClosesTheUserClient) {
  {
    auto smc = SMC::open(kernel);
    ASSERT_TRUE(smc);
    EXPECT_EQ(device.openConnections(), 1);
    // The service is needed only to open the connection and is already released while the client
    // is alive.
    EXPECT_EQ(device.heldServices(), 0);
  }
  EXPECT_EQ(device.openConnections(), 0);
}

TEST_F(SMCTest, ConstructionFailsWithoutServiceOrOpen) {
  // The two failures are tried separately: without a service there is nothing to release, whereas
  // a failed open comes after a service was obtained.
  kernel.failMatching(true);
  EXPECT_FALSE(SMC::open(kernel));
  kernel.failMatching(false);
  kernel.failOpen(true);
  EXPECT_FALSE(SMC::open(kernel));
  EXPECT_EQ(device.heldServices(), 0) << "the service is released after a failed open";
  EXPECT_EQ(device.openConnections(), 0);
}

TEST_F(SMCTest, ValueCostsTwoCallsFirstAndOneAfter) {
  auto smc = SMC::open(kernel);
  EXPECT_EQ(smc->value("TC0P"), 46.5);
  EXPECT_EQ(device.calls(kInfo, "TC0P"), 1u);
  EXPECT_EQ(device.calls(kRead, "TC0P"), 1u);
  EXPECT_EQ(smc->value("TC0P"), 46.5);
  // The count stays at one because key information is cached by code; the value itself is read
  // again each time.
  EXPECT_EQ(device.calls(kInfo, "TC0P"), 1u);
  EXPECT_EQ(device.calls(kRead, "TC0P"), 2u);
  // 1c20 is 7200, and fpe2 counts quarters: 7200 / 4 = 1800.
  EXPECT_EQ(smc->value("F0Ac"), 1800);
}

TEST_F(SMCTest, KeysThatAreNotFourBytesMakeNoCall) {
  auto smc = SMC::open(kernel);
  EXPECT_FALSE(smc->value("TC0"));
  EXPECT_FALSE(smc->value("TC0PP"));
  EXPECT_FALSE(smc->value(""));
  // keyCode rejects the text before any request is built. Opening the client is not included in
  // this count.
  EXPECT_EQ(device.totalCalls(), 0u);
}

TEST_F(SMCTest, UnknownAndUnreadableKeysGiveNothing) {
  auto smc = SMC::open(kernel);
  EXPECT_FALSE(smc->value("ZZZZ"));
  // An unknown key stops at the key information step, so no read follows. "TH0a" below gets past
  // that step and fails in the read; callers see the same empty result for both.
  EXPECT_EQ(device.calls(kRead, "ZZZZ"), 0u);
  EXPECT_FALSE(smc->value("TH0a"));
  EXPECT_EQ(device.calls(kRead, "TH0a"), 1u);
}

TEST_F(SMCTest, FailedKeyInformationIsNotCached) {
  auto smc = SMC::open(kernel);
  int failures = 1;
  // The rule fails just the first key information request, so the second value() call succeeds
  // only if the failure was not remembered.
  kernel.setRule([&](const SMCParam& r) {
    return r.data8 == kInfo && failures-- > 0 ? Fault::resultByte : Fault::none;
  });
  EXPECT_FALSE(smc->value("TC0P"));
  EXPECT_EQ(smc->value("TC0P"), 46.5);
  // The failed request is counted too: a resultByte fault still reaches the device.
  EXPECT_EQ(device.calls(kInfo, "TC0P"), 2u);
}

TEST_F(SMCTest, ReturnCodeAndResultByteBothFail) {
  auto smc = SMC::open(kernel);
  for (Fault fault : {Fault::returnCode, Fault::resultByte}) {
    // Only the read is failed. returnCode makes the kernel call itself report an error, while
    // resultByte leaves it successful and marks the reply; call() must check both.
    kernel.setRule([&](const SMCParam& r) { return r.data8 == kRead ? fault : Fault::none; });
    EXPECT_FALSE(smc->value("TC0P"));
  }
}

TEST_F(SMCTest, StatusByteIsNotExamined) {
  // A kernel that sets `status` in every reply.
  struct StatusKernel : FaultyKernel {
    using FaultyKernel::FaultyKernel;
    int callStructMethod(Connection c, std::uint32_t s, const void* in, std::size_t inSize,
                         void* out, std::size_t* outSize) override {
      const int rc = FaultyKernel::callStructMethod(c, s, in, inSize, out, outSize);
      // Written after the base call has filled the reply, so the client sees the byte set even on
      // success. It must judge by the return code and the result byte alone.
      static_cast<SMCParam*>(out)->status = 0x7f;
      return rc;
    }
  } statusKernel(device);
  auto smc = SMC::open(statusKernel);
  EXPECT_EQ(smc->value("TC0P"), 46.5);
}

TEST_F(SMCTest, RequestsCarryOnlyTheirFields) {
  std::vector<SMCParam> requests;
  kernel.setRule([&](const SMCParam& r) {
    requests.push_back(r);
    return Fault::none;
  });
  auto smc = SMC::open(kernel);
  ASSERT_TRUE(smc->value("TC0P"));
  ASSERT_EQ(requests.size(), 2u);
  // Zeroed as a whole, so a stray value in a field the client should leave alone makes the
  // comparison fail.
  SMCParam expected;
  std::memset(&expected, 0, sizeof expected);
  expected.key = 0x54433050;
  expected.data8 = kInfo;
  EXPECT_EQ(requests[0], expected);
  expected.data8 = kRead;
  // The read repeats the size learned from the first reply, two bytes for sp78, but not the type
  // or attributes. The key carries over from the first comparison.
  expected.keyInfo.dataSize = 2;
  EXPECT_EQ(requests[1], expected);
}

TEST(SMCDataSize, ReadKeepsAtMostThirtyTwoBytesAndZeroGivesNothing) {
  auto big = smcKey("BIG1", "ui16", "0102");
  // The size set here overrides the one given by the bytes, so the device can describe a value
  // larger or smaller than its type needs.
  big.size = 40;
  auto big32 = smcKey("BIG2", "ui32", "01020304");
  big32.size = 40;
  auto zero = smcKey("ZER0", "ui8 ", "05");
  zero.size = 0;
  auto short32 = smcKey("SH32", "ui32", "01020304");
  short32.size = 2;
  auto long16 = smcKey("LG16", "ui16", "010203");
  SimulatedSMC device(profileWith({big, big32, zero, short32, long16}));
  auto smc = SMC::open(device);
  EXPECT_EQ(SMCTestPeer::read(*smc, *SMC::keyCode("BIG1"),
                              *SMCTestPeer::keyInfo(*smc, *SMC::keyCode("BIG1")))
                ->size(),
            32u);
  // The 40 bytes claimed are cut to the record's 32. A ui16 still decodes from the first two,
  // 0x0102 = 258, but ui32 wants exactly four bytes and so "BIG2" gives nothing.
  EXPECT_EQ(smc->value("BIG1"), 258);
  EXPECT_FALSE(smc->value("BIG2"));
  EXPECT_EQ(SMCTestPeer::read(*smc, *SMC::keyCode("ZER0"),
                              *SMCTestPeer::keyInfo(*smc, *SMC::keyCode("ZER0")))
                ->size(),
            0u);
  EXPECT_FALSE(smc->value("ZER0"));
  EXPECT_FALSE(smc->value("SH32"));
  EXPECT_EQ(smc->value("LG16"), 258);
}

TEST_F(SMCTest, AllKeysSkipsNonASCIIAndFailedIndicesInOrder) {
  auto smc = SMC::open(kernel);
  // Fails index 1, "F0Ac". A single failed index is skipped and the walk goes on, so later keys
  // are not lost.
  kernel.setRule([](const SMCParam& r) {
    return r.data8 == kIndex && r.data32 == 1 ? Fault::returnCode : Fault::none;
  });
  // "TH0a" is listed although it cannot be read, because the walk asks for names and not for
  // values.
  EXPECT_THAT(smc->allKeys(), ElementsAre("#KEY", "TC0P", "TH0a"));
  // Five indices were walked. A returnCode fault stops the request short of the device, unlike a
  // resultByte one.
  EXPECT_EQ(device.calls(kIndex), 4u) << "index 1 failed before reaching the device";
}

TEST_F(SMCTest, AllKeysWithAPrefixKeepsOnlyThoseInOrder) {
  auto smc = SMC::open(kernel);
  struct Case {
    std::string_view prefix;
    std::vector<std::string> expected;
  };
  // "C0" occurs inside "TC0P" but not at its start, "TH0A" differs only in case, and "TC0PX" is
  // longer than a key, so all three give nothing. The key outside ASCII stays out even when "T"
  // matches its first byte.
  const Case cases[] = {
      {"T", {"TC0P", "TH0a"}},
      {"TH", {"TH0a"}},
      {"TH0", {"TH0a"}},
      {"#KEY", {"#KEY"}},
      {"TC0P", {"TC0P"}},
      {"X", {}},
      {"C0", {}},
      {"TC0PX", {}},
      {"TH0A", {}},
      {"\x80", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(smc->allKeys(c.prefix), c.expected) << c.prefix;
  }
}

TEST(SMCAllKeys, CountUnreadableOrZeroGivesNothing) {
  {
    SimulatedSMC device(
        profileWith({smcKey("#KEY", "ui32", "00000000"), smcKey("A000", "ui8 ", "01")}));
    EXPECT_TRUE(SMC::open(device)->allKeys().empty());
    // The walk is never entered, although a key is present.
    EXPECT_EQ(device.calls(kIndex), 0u);
  }
  {
    SimulatedSMC device(
        profileWith({smcKey("#KEY", "ui32", "0001", true), smcKey("A000", "ui8 ", "01")}));
    EXPECT_TRUE(SMC::open(device)->allKeys().empty()) << "a two-byte ui32 does not decode";
  }
  {
    // The count would be two, but its read fails, and an unreadable count is treated like zero.
    SimulatedSMC device(profileWith({smcKey("#KEY", "ui32", "00000002", false)}));
    EXPECT_TRUE(SMC::open(device)->allKeys().empty());
  }
}

TEST(SMCAllKeys, UnlistedCountKeyIsAnsweredWithTheListLength) {
  // With no "#KEY" entry the device reports how many keys are listed, here two, and "#KEY" does
  // not appear among them.
  SimulatedSMC device(profileWith({smcKey("A000", "ui8 ", "01"), smcKey("B000", "ui8 ", "02")}));
  auto smc = SMC::open(device);
  EXPECT_THAT(smc->allKeys(), ElementsAre("A000", "B000"));
  EXPECT_EQ(smc->value("#KEY"), 2);
}

TEST(SMCAllKeys, CountsOfOtherTypesAreBounded) {
  // "#KEY" described as a float: NaN, negative and fractional counts.
  struct Case {
    const char* hex;
    std::size_t expected;
  };
  // The bytes are little-endian floats: NaN, -1 and 2.5. NaN fails the "at least 1" test as -1
  // does, and 2.5 is cut to 2, so only the first two of the four keys are visited.
  for (const Case& c : {Case{"0000c07f", 0}, Case{"000080bf", 0}, Case{"00002040", 2}}) {
    SimulatedSMC device(profileWith({smcKey("#KEY", "flt ", c.hex), smcKey("A000", "ui8 ", "01"),
                                     smcKey("B000", "ui8 ", "01"), smcKey("C000", "ui8 ", "01")}));
    EXPECT_EQ(SMC::open(device)->allKeys().size(), c.expected) << c.hex;
  }
}

// Every key of a machine of thousands is found with its own value; a code
// listed again answers as its first listing; calls are counted by key, for
// listed and unlisted keys alike, until the counts are reset.
TEST(SimulatedSMCDevice, FindsEveryKeyOfALargeMachineByItsFirstListing) {
  constexpr int kCount = 3000;
  // Writes i in base 36 with the lowest digit first: 5 gives "K500" and 37 gives "K110". Three
  // digits allow 46656 names, so the 3000 used here are distinct.
  auto keyName = [](int i) {
    std::string key = "K";
    for (int n = i, d = 0; d < 3; ++d, n /= 36)
      key += "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[n % 36];
    return key;
  };
  // Four digits, high byte first, as ui16 is decoded; the largest index, 2999, is 0bb7.
  auto hex16 = [](int value) {
    char text[5];
    std::snprintf(text, sizeof text, "%04x", value);
    return std::string(text);
  };
  std::vector<sim::MachineProfile::SMCKey> keys;
  keys.reserve(kCount + kCount / 7 + 1);
  for (int i = 0; i < kCount; ++i) keys.push_back(smcKey(keyName(i), "ui16", hex16(i)));
  // Listed again with another value, further on.
  for (int i = 0; i < kCount; i += 7) keys.push_back(smcKey(keyName(i), "ui16", hex16(0xffff)));
  SimulatedSMC device(std::move(keys));
  auto smc = SMC::open(device);
  for (int i = 0; i < kCount; ++i) {
    // Every seventh key is also listed later as 0xffff, so a lookup that took the last listing
    // would return 65535 here.
    EXPECT_EQ(smc->value(keyName(i)), i) << keyName(i);
  }
  // Checked before these keys are asked for, so that the counts of one further down belong to the
  // requests in between.
  for (const char* unlisted : {"K___", "ZZZZ", "#KEY"}) {
    EXPECT_EQ(device.calls(kInfo, unlisted), 0u) << unlisted;
  }
  EXPECT_FALSE(smc->value("K___"));
  EXPECT_FALSE(smc->value("ZZZZ"));
  // The list length includes the repeats: 3000 + 429 = 3429.
  EXPECT_EQ(smc->value("#KEY"), kCount + (kCount + 6) / 7);
  EXPECT_EQ(device.calls(kInfo, "K___"), 1u);
  EXPECT_EQ(device.calls(kInfo, "#KEY"), 1u);
  EXPECT_EQ(device.calls(kRead, "#KEY"), 1u);
  EXPECT_EQ(device.calls(kInfo, keyName(5)), 1u);
  EXPECT_EQ(device.calls(kRead, keyName(5)), 1u);
  // One request for each distinct key plus the three unlisted ones. Repeated listings add none,
  // because the client asks by name.
  EXPECT_EQ(device.calls(kInfo), static_cast<std::uint64_t>(kCount + 3));
  device.resetCounts();
  EXPECT_EQ(device.calls(kInfo, keyName(5)), 0u);
  EXPECT_EQ(device.calls(kInfo, "K___"), 0u);
  EXPECT_EQ(device.calls(kInfo), 0u);
  EXPECT_EQ(device.totalCalls(), 0u);
  // A new client starts with an empty cache. The device must still find the key and count from
  // zero after the reset.
  smc = SMC::open(device);
  EXPECT_EQ(smc->value(keyName(5)), 5);
  EXPECT_EQ(device.calls(kRead, keyName(5)), 1u);
}

TEST(SimulatedSMCDevice, RefusesWrongSelectorAndSizes) {
  SimulatedSMC device(profileWith({smcKey("A000", "ui8 ", "01")}));
  platform::Kernel::Connection connection = 0;
  const auto service = device.firstMatchingService("AppleSMC");
  ASSERT_EQ(device.openUserClient(service, 0, &connection), 0);
  EXPECT_EQ(device.firstMatchingService("Other"), 0u);
  SMCParam in{}, out{};
  std::size_t size = sizeof out;
  // Each refusal is tested with the other arguments valid: first the selector, then the input
  // size, then the room for the reply.
  EXPECT_NE(device.callStructMethod(connection, 3, &in, sizeof in, &out, &size), 0);
  EXPECT_NE(device.callStructMethod(connection, 2, &in, 79, &out, &size), 0);
  size = 64;
  EXPECT_NE(device.callStructMethod(connection, 2, &in, sizeof in, &out, &size), 0);
  // Restored so that the next call is refused for its command alone.
  size = sizeof out;
  in.data8 = 7;
  // An unknown command is not a kernel error: the call returns 0 and the failure shows only in the
  // result byte. It is still counted under its command number.
  EXPECT_EQ(device.callStructMethod(connection, 2, &in, sizeof in, &out, &size), 0);
  EXPECT_NE(out.result, 0);
  EXPECT_EQ(device.calls(7), 1u);
}

}  // namespace

}  // namespace sensor_helper
