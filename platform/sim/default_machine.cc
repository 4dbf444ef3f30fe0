#include "platform/sim/machine_profile.h"

namespace sim {

// makeDefaultMachine() is made from machines/default.json at build time
// (machine_source_main.cc).
const MachineProfile& defaultMachine() {
  static const MachineProfile profile = makeDefaultMachine();
  return profile;
}

}  // namespace sim
