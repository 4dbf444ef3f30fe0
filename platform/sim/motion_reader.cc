#include "platform/sim/motion_reader.h"

#include <nlohmann/json.hpp>

namespace sim {

namespace {

using Json = nlohmann::json;

// The number `member` of `object`, `fallback` when it is absent; false when
// it is there and not a number.
bool number(const Json& object, const char* member, double fallback, double* value) {
  const auto found = object.find(member);
  if (found == object.end()) {
    *value = fallback;
    return true;
  }
  if (!found->is_number()) return false;
  *value = found->get<double>();
  return true;
}

}  // namespace

bool readMotion(std::string_view text, std::string_view source,
                std::optional<MotionDescription>* motion, std::string* error) {
  motion->reset();
  if (text.find("\"motion\"") == std::string_view::npos) return true;  // the common case
  const auto fail = [&](const std::string& what) {
    if (error) *error = std::string(source) + ": motion: " + what;
    return false;
  };
  const Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return fail("the profile cannot be read as JSON");
  if (!document.is_object()) return true;
  const auto member = document.find("motion");
  if (member == document.end()) return true;
  if (!member->is_object()) return fail("is not an object");

  MotionDescription description;
  if (!number(*member, "stepSeconds", 1, &description.stepSeconds)) {
    return fail("\"stepSeconds\" is not a number");
  }
  const auto load = member->find("load");
  if (load == member->end() || !load->is_array()) return fail("\"load\" is not a list of levels");
  for (const auto& level : *load) {
    if (!level.is_number()) return fail("\"load\" holds something that is not a number");
    description.load.push_back(level.get<double>());
  }
  const auto readings = member->find("readings");
  if (readings != member->end()) {
    if (!readings->is_array()) return fail("\"readings\" is not a list");
    for (std::size_t i = 0; i < readings->size(); ++i) {
      const Json& entry = (*readings)[i];
      const std::string where = "readings[" + std::to_string(i) + "]";
      if (!entry.is_object()) return fail(where + " is not an object");
      MotionDescription::Reading reading;
      const auto key = entry.find("key");
      if (key == entry.end() || !key->is_string()) return fail(where + ": \"key\" is not text");
      reading.key = key->get<std::string>();
      if (!number(entry, "idle", 0, &reading.idle) || !entry.contains("idle") ||
          !number(entry, "busy", 0, &reading.busy) || !entry.contains("busy") ||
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
  }
  *motion = std::move(description);
  return true;
}

}  // namespace sim
