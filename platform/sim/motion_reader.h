// Reads the "motion" member of a machine profile (doc/machine_profile.md) from
// the tree the profile loader parsed, into a MotionDescription. Whether the
// description fits the profile's keys is judged when a controller takes it
// (SimulatedSMC::move). Pure function: any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/sim/machine_motion.h"

namespace sensor_helper {

namespace sim {

// The description `member` holds; absent with one message naming the entry
// ("motion: readings[2]: ...") when it is malformed. Unknown members are
// passed over, as everywhere in a profile.
std::optional<MotionDescription> readMotion(const nlohmann::json& member, std::string* error);

}  // namespace sim

}  // namespace sensor_helper
