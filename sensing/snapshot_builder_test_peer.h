// Test-only access to the snapshot builder's key lists and readings, for
// tests and benchmarks that check what the builder found and read.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sensing/snapshot_builder.h"

namespace sensor_helper {

class SnapshotBuilderTestPeer {
 public:
  static bool isCPUKey(std::string_view key) { return SnapshotBuilder::isCPUKey(key); }
  static const std::vector<std::string>& temperatureKeys(SnapshotBuilder& builder) {
    return builder.temperatureKeys();
  }
  static const std::vector<std::string>& cpuKeys(SnapshotBuilder& builder) {
    return builder.cpuKeys();
  }
  static const std::vector<std::string>& gpuKeys(SnapshotBuilder& builder) {
    return builder.gpuKeys();
  }
  static std::vector<double> readings(SnapshotBuilder& builder, std::span<const std::string> keys) {
    return builder.readings(keys);
  }
  static std::vector<double> readings(SnapshotBuilder& builder,
                                      std::span<const std::string_view> keys) {
    return builder.readings(keys);
  }
};

}  // namespace sensor_helper
