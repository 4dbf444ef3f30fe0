// Expected: what print mode gives for one device state (device.h), the
// reference a world's snapshot replies are checked against.
//
// expectedFor() makes it once per thread and device state, by a service of
// its own on devices of its own, as a fresh process would, and keeps it for
// the life of the thread; the reference it returns stays valid that long and
// may be called only on that thread. An absent snapshot means print mode
// prints nothing for that state.
#pragma once

#include <optional>
#include <string>

#include "contract/helper_snapshot.h"

namespace sensor_helper {

namespace simulation {

struct Expected {
  std::optional<sensor_helper::HelperSnapshot> snapshot;  // absent: nothing printed
  std::string matched;                                    // a reply already found equal to it
};

// `faults` is below kDeviceStates.
Expected& expectedFor(unsigned faults);

}  // namespace simulation

}  // namespace sensor_helper
