// HelperService: the helper's one service object, for the life of the process.
//
// It owns the snapshot builder (and through it the SMC client and HID reader)
// and the sensors queue, the serial queue on which every use of the builder
// happens in listener mode, along with every uninstall request. In listener
// mode it is the listener's delegate and the exported object of every
// connection, and it keeps the set of live connections and the pending idle
// exit; both are touched only on the main queue, so no lock guards them.
//
// Print mode uses the builder on the main thread instead; the sensors queue
// then stays idle. The platform services it is given must outlive it. It is
// always held by a shared_ptr: connection handlers keep only a weak reference.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "contract/helper_snapshot.h"
#include "contract/helper_xpc_protocol.h"
#include "helper/installed_files.h"
#include "platform/dispatch.h"
#include "platform/files.h"
#include "platform/hid.h"
#include "platform/kernel.h"
#include "platform/xpc.h"
#include "sensing/snapshot_builder.h"

class HelperService : public HelperXPCProtocol,
                      public platform::ListenerDelegate,
                      public std::enable_shared_from_this<HelperService> {
 public:
  struct Platform {
    platform::Kernel& kernel;
    platform::HIDEventSystem& hid;
    platform::Dispatch& dispatch;
    platform::FileManager& files;
    platform::Tools& tools;
    const InstalledFiles& installed;
    unsigned userID;                // the real user id, for the launchd target
    std::function<void(int)> exit;  // ends the process
  };

  static constexpr platform::Duration kIdleExitDelay = std::chrono::seconds(30);
  static constexpr platform::Duration kUninstallExitDelay = std::chrono::milliseconds(500);

  static constexpr const char* kNotInstalledReply =
      "This copy of the helper was not installed by the installer package and cannot remove "
      "itself.";
  static constexpr const char* kRemovalFailedReply = "The helper's files could not be removed: ";

  // Opens the SMC client, then the HID reader, then makes the sensors queue.
  explicit HelperService(Platform platform);
  ~HelperService() override;

  // Print mode: writes one indented, key-sorted snapshot document and "\n" to
  // standard output; writes nothing when the snapshot cannot be encoded.
  void printSnapshot();
  static std::optional<std::string> printedDocument(const HelperSnapshot& snapshot);

  // Listener mode: listens on the service name with this service as delegate
  // and posts the first idle check. The caller then hands the main thread to
  // the main queue.
  std::unique_ptr<platform::Listener> startListener(platform::XPC& xpc);

  // HelperXPCProtocol: both post their work to the sensors queue and return.
  void fetchSnapshot(SnapshotReply reply) override;
  void uninstall(UninstallReply reply) override;

  // ListenerDelegate: configures the connection and counts it; always true.
  bool shouldAcceptNewConnection(platform::Listener& listener,
                                 platform::Connection& connection) override;

  // On the main queue only.
  void scheduleIdleExitIfNeeded();

  // A fresh snapshot from the builder, stamped with the contract's versions.
  virtual HelperSnapshot gatherSnapshot();

  platform::Queue& sensorsQueue() { return *queue; }
  // For tests, on the main queue: the live connections and the pending exit.
  const std::set<platform::ConnectionIdentity>& liveConnections() const { return connections; }
  bool idleExitPending() const { return idleExit != nullptr; }

 private:
  void connectionOpened(platform::ConnectionIdentity identity);
  void connectionClosed(platform::ConnectionIdentity identity);

  Platform platform_;
  SnapshotBuilder builder;
  std::unique_ptr<platform::Queue> queue;
  std::set<platform::ConnectionIdentity> connections;
  std::shared_ptr<platform::WorkItem> idleExit;
};

// True when one argument, the program's name included, is exactly "--print".
bool selectsPrintMode(int argc, const char* const* argv);
