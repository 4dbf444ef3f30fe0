// Reads the "motion" member of a machine profile's text (doc/machine_profile.md)
// into a MotionDescription. The rest of the profile is read by the profile
// loader, which passes this member over. Pure function: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/sim/machine_motion.h"

namespace sim {

// True with `motion` set (or left absent when the profile has no "motion");
// false with one message naming `source` and the entry when the member is
// malformed. Unknown members are passed over, as everywhere in a profile.
bool readMotion(std::string_view text, std::string_view source,
                std::optional<MotionDescription>* motion, std::string* error);

}  // namespace sim
