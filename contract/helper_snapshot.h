// The snapshot records that leave the helper, and their JSON document.
//
// All records are plain values. Writing gives the document's UTF-8 bytes, or
// nothing when a number is not finite or a text is not valid UTF-8 (JSON has no
// form for either). Reading is the app side's operation: it gives the records,
// or nothing plus an error that names the member that failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sensor_helper {

struct HelperSnapshot {
  struct Sensor {
    enum class Kind { cpu, gpu, storage, battery, other };

    std::string name;
    Kind kind = Kind::other;
    double celsius = 0;

    friend bool operator==(const Sensor&, const Sensor&) = default;
  };

  struct Fan {
    std::int64_t index = 0;
    double rpm = 0;
    double minRPM = 0;
    double maxRPM = 0;
    double targetRPM = 0;

    friend bool operator==(const Fan&, const Fan&) = default;
  };

  struct Power {
    std::optional<double> system;
    std::optional<double> adapter;

    friend bool operator==(const Power&, const Power&) = default;
  };

  std::int64_t protocolVersion = 0;
  std::string helperVersion;
  std::vector<Sensor> sensors;
  std::vector<Fan> fans;
  Power power;

  friend bool operator==(const HelperSnapshot&, const HelperSnapshot&) = default;
};

struct HelperVersionInfo {
  std::int64_t protocolVersion = 0;
  std::string helperVersion;

  friend bool operator==(const HelperVersionInfo&, const HelperVersionInfo&) = default;
};

std::string_view toText(HelperSnapshot::Sensor::Kind kind);
std::optional<HelperSnapshot::Sensor::Kind> kindFromText(std::string_view text);

enum class JSONStyle {
  compact,       // members in record order, no whitespace: the reply to a request
  prettySorted,  // indented, every object's members in ascending key order: print mode
};

std::optional<std::string> writeSnapshot(const HelperSnapshot& snapshot, JSONStyle style);
std::optional<HelperSnapshot> readSnapshot(std::string_view document, std::string* error = nullptr);

std::optional<std::string> writeVersionInfo(const HelperVersionInfo& info, JSONStyle style);
std::optional<HelperVersionInfo> readVersionInfo(std::string_view document,
                                                 std::string* error = nullptr);

}  // namespace sensor_helper
