// SMCDataType: the SMC data types this system reads, serves or simulates, as
// the four-character codes a key's information carries ("sp78" is
// 0x73703738). Constants only; usable from any thread and in constant
// expressions.
#pragma once

#include <cstdint>

#include "platform/bytes.h"

namespace sensor_helper {

namespace platform {

struct SMCDataType {
  static constexpr std::uint32_t kUI8 = *fourCharCode("ui8 ");
  static constexpr std::uint32_t kUI16 = *fourCharCode("ui16");
  static constexpr std::uint32_t kUI32 = *fourCharCode("ui32");
  static constexpr std::uint32_t kSP78 = *fourCharCode("sp78");  // signed, 7.8 fixed point
  static constexpr std::uint32_t kFPE2 = *fourCharCode("fpe2");  // unsigned, 14.2 fixed point
  static constexpr std::uint32_t kFLT = *fourCharCode("flt ");   // IEEE float, little-endian
};

}  // namespace platform

}  // namespace sensor_helper
