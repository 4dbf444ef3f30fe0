#include "sensing/snapshot_builder.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace sensor_helper {

namespace {

// Fan keys are "F" + index + two letters; from index 10 on they have five
// characters, which no SMC key has, so no fan beyond index 9 can be read.
constexpr double kMaxFanCount = 10;

}  // namespace

SnapshotBuilder::SnapshotBuilder(platform::Kernel& kernel, platform::HIDEventSystem& hid)
    : smc_(SMC::open(kernel)), thermal_(ThermalSensors::open(hid)) {}

SnapshotBuilder::SnapshotBuilder(std::unique_ptr<SMC> smc, std::unique_ptr<ThermalSensors> thermal)
    : smc_(std::move(smc)), thermal_(std::move(thermal)) {}

// A value that is not finite (real controllers report NaN in "flt " keys)
// counts as a key that yields nothing: the snapshot document has no form for it.
std::optional<double> SnapshotBuilder::finiteValue(std::string_view key) {
  auto value = smc_->value(key);
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::vector<sensor_helper::HelperSnapshot::Fan> SnapshotBuilder::fans() {
  std::vector<sensor_helper::HelperSnapshot::Fan> list;
  if (!smc_) return list;
  const auto count = finiteValue("FNum");
  // Negative counts give no fans; huge ones stop where fan keys end.
  const int n =
      count && *count > 0 ? static_cast<int>(std::min(std::trunc(*count), kMaxFanCount)) : 0;
  list.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (auto f = fan(i)) list.push_back(*f);
  }
  return list;
}

std::optional<sensor_helper::HelperSnapshot::Fan> SnapshotBuilder::fan(int index) {
  const std::string prefix = "F" + std::to_string(index);
  const auto rpm = finiteValue(prefix + "Ac");
  if (!rpm) return std::nullopt;
  const double minRPM = finiteValue(prefix + "Mn").value_or(0);
  const double maxRPM = finiteValue(prefix + "Mx").value_or(0);
  const double targetRPM = finiteValue(prefix + "Tg").value_or(0);
  return sensor_helper::HelperSnapshot::Fan{index, *rpm, minRPM, maxRPM, targetRPM};
}

sensor_helper::HelperSnapshot::Power SnapshotBuilder::power() {
  sensor_helper::HelperSnapshot::Power power;
  if (!smc_) return power;
  auto positive = [&](std::string_view key) -> std::optional<double> {
    auto value = finiteValue(key);
    if (value && *value > 0) return value;
    return std::nullopt;
  };
  power.system = positive("PSTR");
  power.adapter = positive("PDTR");
  return power;
}

}  // namespace sensor_helper
