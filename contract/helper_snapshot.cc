// The writing of the snapshot and version documents (the reading is
// helper_snapshot_reading.cc): what a print and every reply run.
#include "contract/helper_snapshot.h"

#include <cmath>
#include <utility>

#include "contract/document_writer.h"

namespace sensor_helper {

namespace {

using Kind = HelperSnapshot::Sensor::Kind;

// Must run before any writing, since DocumentWriter takes only finite numbers. An absent power
// reading passes, as it is never written.
bool allFinite(const HelperSnapshot& snapshot) {
  for (const auto& sensor : snapshot.sensors) {
    if (!std::isfinite(sensor.celsius)) return false;
  }
  for (const auto& fan : snapshot.fans) {
    for (double v : {fan.rpm, fan.minRPM, fan.maxRPM, fan.targetRPM}) {
      if (!std::isfinite(v)) return false;
    }
  }
  for (const auto& v : {snapshot.power.system, snapshot.power.adapter}) {
    if (v && !std::isfinite(*v)) return false;
  }
  return true;
}

void writeSensors(DocumentWriter& writer, const std::vector<HelperSnapshot::Sensor>& sensors) {
  writer.beginArray();
  for (const auto& sensor : sensors) {
    // The views point into the snapshot's own strings, which outlive the call. Members stand in
    // record order; writeObject reorders them when the style is sorted.
    writeObject(writer, {{"name", std::string_view(sensor.name)},
                         {"kind", toText(sensor.kind)},
                         {"celsius", sensor.celsius}});
  }
  writer.endArray();
}

void writeFans(DocumentWriter& writer, const std::vector<HelperSnapshot::Fan>& fans) {
  writer.beginArray();
  for (const auto& fan : fans) {
    writeObject(writer, {{"index", fan.index},
                         {"rpm", fan.rpm},
                         {"minRPM", fan.minRPM},
                         {"maxRPM", fan.maxRPM},
                         {"targetRPM", fan.targetRPM}});
  }
  writer.endArray();
}

// An absent reading is a member with no key: left out.
DocumentMember optionalMember(std::string_view key, const std::optional<double>& value) {
  // The empty key is the mark that writeObject skips. With both readings absent the power object
  // is still written, as {}.
  if (!value) return {};
  return {key, *value};
}

}  // namespace

// These spellings are the document's format: kindFromText finds a kind by comparing against them,
// so changing one breaks reading of documents already written.
std::string_view toText(Kind kind) {
  switch (kind) {
    case Kind::cpu:
      return "cpu";
    case Kind::gpu:
      return "gpu";
    case Kind::storage:
      return "storage";
    case Kind::battery:
      return "battery";
    case Kind::other:
      return "other";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "other";
}

std::optional<std::string> writeSnapshot(const HelperSnapshot& snapshot, JSONStyle style) {
  if (!allFinite(snapshot)) return std::nullopt;
  // Room for the document up front: some 80 bytes a record compact, half as
  // much again with the pretty form's line breaks and indents.
  constexpr std::size_t kBytesPerRecord = 80;
  // Multiplying before dividing keeps the factor of 3/2 in whole numbers. With 3 sensors and 2
  // fans there are 7 records: 80 * 7 * 2 / 2 = 560 bytes compact, 80 * 7 * 3 / 2 = 840 pretty.
  const std::size_t records = 2 + snapshot.sensors.size() + snapshot.fans.size();
  DocumentWriter writer(style,
                        kBytesPerRecord * records * (style == JSONStyle::prettySorted ? 3 : 2) / 2);
  // NestedValue keeps only the address of these callables, so they are locals that live until the
  // document is written.
  const auto sensors = [&](DocumentWriter& w) { writeSensors(w, snapshot.sensors); };
  const auto fans = [&](DocumentWriter& w) { writeFans(w, snapshot.fans); };
  const auto power = [&](DocumentWriter& w) {
    writeObject(w, {optionalMember("system", snapshot.power.system),
                    optionalMember("adapter", snapshot.power.adapter)});
  };
  writeObject(writer, {{"protocolVersion", snapshot.protocolVersion},
                       {"helperVersion", std::string_view(snapshot.helperVersion)},
                       {"sensors", NestedValue(sensors)},
                       {"fans", NestedValue(fans)},
                       {"power", NestedValue(power)}});
  return writer.take();
}

// Needs no finite check, as its only number is an integer. A helperVersion that is not UTF-8 shows
// up as an absent result from take.
std::optional<std::string> writeVersionInfo(const HelperVersionInfo& info, JSONStyle style) {
  DocumentWriter writer(style);
  writeObject(writer, {{"protocolVersion", info.protocolVersion},
                       {"helperVersion", std::string_view(info.helperVersion)}});
  return writer.take();
}

}  // namespace sensor_helper
