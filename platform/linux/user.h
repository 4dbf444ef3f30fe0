// The user the process runs for, read from the process and the user database.
#pragma once

#include "platform/process.h"

namespace sensor_helper {

namespace host {

// The home directory is $HOME when it is an absolute path, else the user
// database's entry for the real user id, else "/". Read once, at the call.
platform::User currentUser();

}  // namespace host

}  // namespace sensor_helper
