// SMCParam: the 80-byte request and reply record exchanged with the AppleSMC
// user client through selector 2. Multi-byte fields are in host byte order; key
// and type codes are 32-bit numbers, not character strings. Every request starts
// all zero; see doc/smc_record.md for the commands and the fields each one sets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sensor_helper {

struct SMCParam {
  struct Version {
    std::uint8_t major;
    std::uint8_t minor;
    std::uint8_t build;
    std::uint8_t reserved;
    std::uint16_t release;
    bool operator==(const Version&) const = default;
  };

  struct PLimit {
    std::uint16_t version;
    std::uint16_t length;
    std::uint32_t cpu;
    std::uint32_t gpu;
    std::uint32_t mem;
    bool operator==(const PLimit&) const = default;
  };

  // Nine bytes with no inner padding: dataSize, dataType, dataAttributes.
  struct [[gnu::packed]] KeyInfo {
    std::uint32_t dataSize;
    std::uint32_t dataType;
    std::uint8_t dataAttributes;
    bool operator==(const KeyInfo&) const = default;
  };

  enum Command : std::uint8_t {
    readBytes = 5,
    keyAtIndex = 8,
    keyInformation = 9,
  };

  static constexpr std::uint32_t kSelector = 2;

  // What the controller answers when a call goes wrong: the call's return
  // code for a wrong selector or size, and the reply's result byte otherwise.
  static constexpr int kBadArgument = 0x2c2;
  static constexpr std::uint8_t kBadCommand = 0x82;
  static constexpr std::uint8_t kKeyNotFound = 0x84;
  static constexpr std::uint8_t kNotReadable = 0x85;

  std::uint32_t key;
  Version vers;
  PLimit pLimit;
  KeyInfo keyInfo;
  std::uint16_t padding;
  std::uint8_t result;
  std::uint8_t status;
  std::uint8_t data8;
  std::uint32_t data32;
  std::uint8_t bytes[32];

  // Field by field: the padding between fields takes no part.
  bool operator==(const SMCParam&) const = default;
};

static_assert(sizeof(SMCParam) == 80);
static_assert(sizeof(SMCParam::Version) == 6);
static_assert(sizeof(SMCParam::PLimit) == 16);
static_assert(sizeof(SMCParam::KeyInfo) == 9);
static_assert(offsetof(SMCParam, key) == 0);
static_assert(offsetof(SMCParam, vers) == 4);
static_assert(offsetof(SMCParam, pLimit) == 12);
static_assert(offsetof(SMCParam, keyInfo) == 28);
static_assert(offsetof(SMCParam, padding) == 38);
static_assert(offsetof(SMCParam, result) == 40);
static_assert(offsetof(SMCParam, status) == 41);
static_assert(offsetof(SMCParam, data8) == 42);
static_assert(offsetof(SMCParam, data32) == 44);
static_assert(offsetof(SMCParam, bytes) == 48);
static_assert(offsetof(SMCParam::Version, major) == 0);
static_assert(offsetof(SMCParam::Version, minor) == 1);
static_assert(offsetof(SMCParam::Version, build) == 2);
static_assert(offsetof(SMCParam::Version, reserved) == 3);
static_assert(offsetof(SMCParam::Version, release) == 4);
static_assert(offsetof(SMCParam::PLimit, version) == 0);
static_assert(offsetof(SMCParam::PLimit, length) == 2);
static_assert(offsetof(SMCParam::PLimit, cpu) == 4);
static_assert(offsetof(SMCParam::PLimit, gpu) == 8);
static_assert(offsetof(SMCParam::PLimit, mem) == 12);
static_assert(offsetof(SMCParam::KeyInfo, dataSize) == 0);
static_assert(offsetof(SMCParam::KeyInfo, dataType) == 4);
static_assert(offsetof(SMCParam::KeyInfo, dataAttributes) == 8);

}  // namespace sensor_helper
