/*
 * Checks a parsed JSON value member by member and copies what it needs into a local description,
 * so the first malformed member ends the reading and no half-filled description reaches the
 * caller. Failures go through one lambda that builds the message, while number handles both
 * required and defaulted numbers. Only presence and JSON type are checked here, not ranges: a
 * negative lag or an empty load list passes.
 */
#include "platform/sim/motion_reader.h"

namespace sensor_helper {

namespace sim {

namespace {

using nlohmann::json;

// The number `name` of `object`, `fallback` when it is absent; false when it
// is there and not a number.
bool number(const json& object, const char* name, double fallback, double* value) {
  const auto found = object.find(name);
  if (found == object.end()) {
    *value = fallback;
    return true;
  }
  if (!found->is_number()) return false;
  *value = found->get<double>();
  return true;
}

}  // namespace

std::optional<MotionDescription> readMotion(const json& member, std::string* error) {
  // A null error drops the message, and a successful reading leaves *error as it was.
  const auto fail = [&](const std::string& what) -> std::optional<MotionDescription> {
    if (error) *error = "motion: " + what;
    return std::nullopt;
  };
  if (!member.is_object()) return fail("not an object");
  MotionDescription description;
  if (!number(member, "stepSeconds", 1, &description.stepSeconds)) {
    return fail("\"stepSeconds\" is not a number");
  }
  const auto load = member.find("load");
  if (load == member.end() || !load->is_array()) return fail("\"load\" is not a list of levels");
  for (const auto& level : *load) {
    if (!level.is_number()) return fail("\"load\" holds something that is not a number");
    description.load.push_back(level.get<double>());
  }
  const auto readings = member.find("readings");
  // A motion without readings is complete: the description then carries the load alone.
  if (readings == member.end()) return description;
  if (!readings->is_array()) return fail("\"readings\" is not a list");
  for (std::size_t i = 0; i < readings->size(); ++i) {
    const json& entry = (*readings)[i];
    const std::string where = "readings[" + std::to_string(i) + "]";
    if (!entry.is_object()) return fail(where + " is not an object");
    MotionDescription::Reading reading;
    const auto key = entry.find("key");
    if (key == entry.end() || !key->is_string()) return fail(where + ": \"key\" is not text");
    reading.key = key->get<std::string>();
    // number accepts an absent member and uses its fallback, so contains has to run first to make
    // idle and busy required. An entry without lagSeconds gets 1.
    if (!entry.contains("idle") || !entry.contains("busy") ||
        !number(entry, "idle", 0, &reading.idle) || !number(entry, "busy", 0, &reading.busy) ||
        !number(entry, "lagSeconds", 1, &reading.lagSeconds)) {
      return fail(where + " (\"" + reading.key +
                  "\"): \"idle\" and \"busy\" are numbers it needs, \"lagSeconds\" a number");
    }
    if (const auto follows = entry.find("follows"); follows != entry.end()) {
      if (!follows->is_string()) return fail(where + ": \"follows\" is not text");
      reading.follows = follows->get<std::string>();
    }
    description.readings.push_back(std::move(reading));
  }
  return description;
}

}  // namespace sim

}  // namespace sensor_helper
