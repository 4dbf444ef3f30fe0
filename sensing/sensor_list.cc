// The temperature part of a snapshot: SnapshotBuilder::sensors and the key
// lists and readings it draws on.
#include <algorithm>

#include "sensing/snapshot_builder.h"

namespace sensor_helper {

namespace {

using Sensor = sensor_helper::HelperSnapshot::Sensor;
using Kind = Sensor::Kind;

// Needs at least one value: an empty list would divide zero by zero and give NaN. sensors() calls
// this only behind an emptiness test.
double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// Starts from the first element rather than from zero, so it needs a non-empty list; front() on an
// empty one is undefined.
double largest(const std::vector<double>& values) {
  double max = values.front();
  for (double v : values) {
    if (v > max) max = v;
  }
  return max;
}

// "battery" in any mix of upper and lower case. Case folding under any locale
// maps only the ASCII letters of the word to themselves, so an ASCII fold
// finds exactly what a locale-aware comparison finds.
bool containsBattery(std::string_view name) {
  constexpr std::string_view kWord = "battery";
  auto it = std::search(name.begin(), name.end(), kWord.begin(), kWord.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
  return it != name.end();
}

template <typename Keys>
bool contains(const Keys& keys, std::string_view key) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

}  // namespace

bool SnapshotBuilder::isCPUKey(std::string_view key) {
  // The size test comes first so that key[1] to key[3] exist. The first character is not examined
  // and length has no upper limit, so "XC9C" and "TC0CX" both match. Anything else, "TC0P"
  // included, must equal an entry of the fixed table.
  if (key.size() >= 4 && key[1] == 'C' && key[2] >= '0' && key[2] <= '9' &&
      (key[3] == 'C' || key[3] == 'c')) {
    return true;
  }
  return contains(fixedCPUKeys, key);
}

const std::vector<std::string>& SnapshotBuilder::temperatureKeys() {
  // The optional separates "not asked yet" from "asked and found nothing". A failed enumeration is
  // therefore stored as an empty list and not retried by later calls.
  if (!temperatureKeys_) {
    std::vector<std::string> keys;
    if (smc_) {
      keys = smc_->allKeys("T");
    }
    temperatureKeys_ = std::move(keys);
  }
  return *temperatureKeys_;
}

const std::vector<std::string>& SnapshotBuilder::cpuKeys() {
  if (!cpuKeys_) {
    const auto& all = temperatureKeys();
    std::vector<std::string> keys;
    // Counted first so that the list is allocated once at its final size; the same predicate must
    // serve both passes.
    keys.reserve(static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [](const std::string& key) { return isCPUKey(key); })));
    for (const auto& key : all) {
      if (isCPUKey(key)) keys.push_back(key);
    }
    cpuKeys_ = std::move(keys);
  }
  return *cpuKeys_;
}

const std::vector<std::string>& SnapshotBuilder::gpuKeys() {
  if (!gpuKeys_) {
    const auto& all = temperatureKeys();
    const auto isGPUKey = [](const std::string& key) { return contains(fixedGPUKeys, key); };
    std::vector<std::string> keys;
    keys.reserve(static_cast<std::size_t>(std::count_if(all.begin(), all.end(), isGPUKey)));
    for (const auto& key : all) {
      if (isGPUKey(key)) keys.push_back(key);
    }
    gpuKeys_ = std::move(keys);
  }
  return *gpuKeys_;
}

// The values of `keys` in order, skipping keys that yield nothing and values
// outside the open range 5 to 130.
template <typename Keys>
std::vector<double> SnapshotBuilder::readingsOf(const Keys& keys) {
  std::vector<double> values;
  if (!smc_) return values;
  values.reserve(std::size(keys));
  for (std::string_view key : keys) {
    auto value = smc_->value(key);
    // Both comparisons are false for NaN, which decode can return, so it is dropped here and
    // cannot spoil a mean.
    if (value && *value > 5.0 && *value < 130.0) values.push_back(*value);
  }
  return values;
}

std::vector<double> SnapshotBuilder::readings(std::span<const std::string_view> keys) {
  return readingsOf(keys);
}

std::vector<double> SnapshotBuilder::readings(std::span<const std::string> keys) {
  return readingsOf(keys);
}

std::vector<Sensor> SnapshotBuilder::sensors() {
  std::vector<Sensor> list;
  list.reserve(5);
  // Read once per call, so the storage and battery groups below come from the same set of
  // readings.
  const auto hid = thermal_ ? thermal_->read() : std::vector<ThermalSensors::Reading>{};

  // The first call here runs the key enumeration on which gpuKeys() also depends. CPU entries are
  // added as a pair or not at all.
  if (auto cpu = readings(cpuKeys()); !cpu.empty()) {
    list.push_back({"CPU", Kind::cpu, mean(cpu)});
    list.push_back({"CPU Hottest Core", Kind::cpu, largest(cpu)});
  }
  if (auto gpu = readings(gpuKeys()); !gpu.empty()) {
    list.push_back({"GPU", Kind::gpu, mean(gpu)});
  }

  std::vector<double> storage;
  for (const auto& reading : hid) {
    if (reading.name.starts_with("NAND")) storage.push_back(reading.celsius);
  }
  // Taken only when no service name starts with "NAND". Fallback values pass the 5 to 130 filter,
  // while those from the services do not.
  if (storage.empty()) storage = readings(storageFallbackKeys);
  if (!storage.empty()) list.push_back({"SSD", Kind::storage, mean(storage)});

  std::vector<double> battery;
  // Walks the full list again, so a service named "NAND battery" counts in both groups.
  for (const auto& reading : hid) {
    if (containsBattery(reading.name)) battery.push_back(reading.celsius);
  }
  if (battery.empty()) battery = readings(batteryFallbackKeys);
  if (!battery.empty()) list.push_back({"Battery", Kind::battery, mean(battery)});

  return list;
}

}  // namespace sensor_helper
