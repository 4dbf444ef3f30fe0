// Work that goes with the process as it ends through platform::exitProcess,
// registered by the layers above the process (the IPC's socket files, say)
// so that ending the process needs none of them.
//
// Thread-safe; the hooks run on the exiting thread in the order they were
// first registered, once each. At most kMaxHooks distinct hooks; a hook
// registered again is not added twice.
#pragma once

namespace sensor_helper {

namespace host {

inline constexpr int kMaxBeforeExitHooks = 4;

// False when the table is full (the hook then does not run).
bool runBeforeExit(void (*hook)());

// Runs the registered hooks. Called by platform::exitProcess.
void runExitHooks();

}  // namespace host

}  // namespace sensor_helper
