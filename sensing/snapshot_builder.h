// SnapshotBuilder: the one gateway from the helper to the hardware. It owns the
// SMC client and the HID temperature reader, either of which may be absent, and
// turns them into the snapshot's temperatures, fans and power. It never fails:
// a missing source, an unreadable key or an out-of-range value only leaves
// entries out.
//
// It keeps the three SMC temperature key lists, computed on their first use and
// never again (an empty list counts as computed). Not thread-safe and takes no
// lock: the sensors queue (or the main thread in print mode) is its only user.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/helper_snapshot.h"
#include "platform/hid.h"
#include "platform/kernel.h"
#include "sensing/smc.h"
#include "sensing/thermal_sensors.h"

namespace sensor_helper {

class SnapshotBuilder {
 public:
  // Opens the SMC client first, then the HID reader.
  SnapshotBuilder(platform::Kernel& kernel, platform::HIDEventSystem& hid);
  SnapshotBuilder(std::unique_ptr<SMC> smc, std::unique_ptr<ThermalSensors> thermal);

  // At most five aggregate temperatures: "CPU", "CPU Hottest Core", "GPU",
  // "SSD", "Battery", in that order, each present only with a reading.
  std::vector<sensor_helper::HelperSnapshot::Sensor> sensors();

  // The fans, in ascending SMC fan index (gaps kept).
  std::vector<sensor_helper::HelperSnapshot::Fan> fans();

  // System and adapter power, each present only when positive.
  sensor_helper::HelperSnapshot::Power power();

 private:
  friend class SnapshotBuilderTestPeer;

  const std::vector<std::string>& temperatureKeys();
  const std::vector<std::string>& cpuKeys();
  const std::vector<std::string>& gpuKeys();

  // The values of `keys` in order, skipping keys that yield nothing and values
  // outside the open range 5 to 130.
  std::vector<double> readings(std::span<const std::string_view> keys);
  std::vector<double> readings(std::span<const std::string> keys);

  static bool isCPUKey(std::string_view key);

  // The key lists keep the names the helper's behaviour gives them.
  // NOLINTBEGIN(readability-identifier-naming)
  static constexpr std::string_view fixedCPUKeys[] = {"TC0D", "TC0E", "TC0F", "TC0P", "TCXC"};
  static constexpr std::string_view fixedGPUKeys[] = {"TG0D", "TG0P", "TGDD", "TG1D"};
  static constexpr std::string_view storageFallbackKeys[] = {"TH0x", "TH0a", "TH0b", "TH0P"};
  static constexpr std::string_view batteryFallbackKeys[] = {"TB0T", "TB1T", "TB2T"};
  // NOLINTEND(readability-identifier-naming)

  std::optional<sensor_helper::HelperSnapshot::Fan> fan(int index);
  std::optional<double> finiteValue(std::string_view key);
  template <typename Keys>
  std::vector<double> readingsOf(const Keys& keys);

  std::unique_ptr<SMC> smc_;
  std::unique_ptr<ThermalSensors> thermal_;
  std::optional<std::vector<std::string>> cpuKeys_;
  std::optional<std::vector<std::string>> gpuKeys_;
  std::optional<std::vector<std::string>> temperatureKeys_;
};

}  // namespace sensor_helper
