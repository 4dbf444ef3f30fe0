// FileManager and Tools on POSIX.
#pragma once

#include <memory>

#include "platform/files.h"

namespace sensor_helper {

namespace host {

std::unique_ptr<platform::FileManager> makePosixFileManager();
std::unique_ptr<platform::Tools> makePosixTools();

}  // namespace host

}  // namespace sensor_helper
