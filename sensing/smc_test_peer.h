// Test-only access to the SMC client's building blocks (key information, a
// raw read, one call), for tests and benchmarks that look below value().
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sensing/smc.h"

namespace sensor_helper {

class SMCTestPeer {
 public:
  static std::optional<SMC::KeyInfo> keyInfo(SMC& smc, std::uint32_t code) {
    return smc.keyInfo(code);
  }
  static std::optional<SMC::Bytes> read(SMC& smc, std::uint32_t code, const SMC::KeyInfo& info) {
    return smc.read(code, info);
  }
  static std::optional<SMCParam> call(SMC& smc, const SMCParam& request) {
    SMCParam reply;
    if (!smc.call(request, reply)) return std::nullopt;
    return reply;
  }
};

}  // namespace sensor_helper
