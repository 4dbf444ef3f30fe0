// The process-wide platform: the default instance of every platform service
// (the simulated Mac on Linux) and the way the process ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch.h"
#include "platform/files.h"
#include "platform/hid.h"
#include "platform/kernel.h"
#include "platform/xpc.h"

namespace sensor_helper {

namespace platform {

// The user the process runs for, as plain values.
struct User {
  std::string homeDirectory;  // absolute; "/" when none can be found
  unsigned userID = 0;        // the real user id
};

struct Services {
  Kernel& kernel;
  HIDEventSystem& hid;
  Dispatch& dispatch;
  XPC& xpc;
  FileManager& files;
  Tools& tools;
  User user;
};

// A client-side IPC machinery whose owner serves it (XPC::waitUntil), for
// command-line clients.
std::unique_ptr<XPC> makeClientXPC();

// Why a client finds no one at the named service, for a person: where the
// service is looked for and what is wrong there (on Linux "/tmp: writable by
// others", "nothing at /run/user/1000/NAME"). Absent when nothing can be said.
std::optional<std::string> serviceAbsence(std::string_view serviceName);

// The machine the process reads, as its default services hold it: its kernel
// (the SMC) and its HID event system.
struct MachineSources {
  Kernel& kernel;
  HIDEventSystem& hid;
};

// Makes the machine alone, once (at the first call of this or of
// defaultServices(), at start, from one thread): all that print mode makes of
// the platform. A machine that cannot be made ends the process as
// defaultServices() says.
MachineSources defaultMachineSources();

// Makes the default services, once. A platform that cannot be made (on Linux:
// a simulated machine that does not load) ends the process with one line on
// standard error and a non-zero status before anything else happens.
Services& defaultServices();

// Calls `handler` once, on a thread of its own, at the first SIGTERM, SIGINT
// or SIGHUP; those signals no longer end the process by themselves.
void onTerminationSignal(std::function<void()> handler);

// Flushes standard output, removes the service's socket file when this
// process made it (and it is still the one it made), and ends the process at
// once, without running destructors under the feet of the queues' threads.
[[noreturn]] void exitProcess(int status);

}  // namespace platform

}  // namespace sensor_helper
