// What the IPC benchmarks share.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "contract/helper_constants.h"
#include "platform/linux/codesign/file_digest.h"
#include "platform/linux/codesign/signing_registry.h"
#include "platform/linux/descriptor.h"

namespace sensor_helper {

namespace bench {

// Writes a signing registry at `path` in which this very executable is signed
// as the monitoring app, so that the helper admits it.
inline bool signThisExecutableAsApp(const std::string& path) {
  const host::Descriptor fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  const auto digest = host::sha256OfDescriptor(fd.get());
  if (!digest) return false;
  host::SigningRegistry registry;
  registry.set(*digest, {std::string(sensor_helper::HelperConstants::appIdentifier),
                         std::string(sensor_helper::HelperConstants::teamIdentifier), false, true});
  return registry.save(path, nullptr);
}

}  // namespace bench

}  // namespace sensor_helper
