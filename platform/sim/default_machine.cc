#include "platform/sim/machine_profile.h"

namespace sim {

// Made from machines/default.json at build time (machine_source_main.cc).
MachineProfile makeDefaultMachine();

const MachineProfile& defaultMachine() {
  static const MachineProfile profile = makeDefaultMachine();
  return profile;
}

}  // namespace sim
