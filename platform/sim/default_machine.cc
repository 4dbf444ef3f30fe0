#include "platform/sim/machine_profile.h"

namespace sim {

extern const unsigned char kDefaultMachine[];
extern const std::size_t kDefaultMachineSize;

std::string_view defaultMachineText() {
  return {reinterpret_cast<const char*>(kDefaultMachine), kDefaultMachineSize};
}

const MachineProfile& defaultMachine() {
  // The embedded profile is checked by the tests; should it ever fail to
  // load, the simulated Mac is an empty one rather than a crash.
  static const MachineProfile profile =
      parseMachineProfile(defaultMachineText(), "default machine", nullptr)
          .value_or(MachineProfile{});
  return profile;
}

}  // namespace sim
