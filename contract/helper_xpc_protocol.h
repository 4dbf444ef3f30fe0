// The interface the helper exports to the app: two requests, each answered
// later through exactly one call of its reply callback. The reply may be called
// from any thread. Absent values: no snapshot document (encoding failed), or no
// uninstall message (the helper removed itself).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace sensor_helper {

class HelperXPCProtocol {
 public:
  using SnapshotReply = std::function<void(std::optional<std::string> document)>;
  using UninstallReply = std::function<void(std::optional<std::string> message)>;

  virtual ~HelperXPCProtocol() = default;

  // Replies with the compact snapshot document's UTF-8 bytes, or nothing.
  virtual void fetchSnapshot(SnapshotReply reply) = 0;

  // Replies with nothing on success, or with a message saying why not.
  virtual void uninstall(UninstallReply reply) = 0;
};

}  // namespace sensor_helper
