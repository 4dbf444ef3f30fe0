// HelperService: the helper's one service object, for the life of the process.
//
// It owns the snapshot builder (and through it the SMC client and HID reader)
// and the sensors queue, the serial queue on which every use of the builder
// happens in listener mode, along with every uninstall request. In listener
// mode it is the listener's delegate; every connection exports a small
// per-connection forwarder to it, so that snapshot work queued for a
// connection that has ended for good is skipped (an interruption ends only
// its counting). It counts a connection the moment the machinery takes
// it from the socket (an atomic count, any thread), and keeps the set of live
// connections and the pending idle exit on the main queue, so no lock guards
// them. The idle exit suspends the listener before it looks at the count: it
// never ends the process under a connection it took.
//
// Print mode uses the builder on the main thread instead; the sensors queue
// then stays idle. The platform services it is given must outlive it. It is
// always held by a shared_ptr: connection handlers keep only a weak reference.
//
// Its operations, by file:
//   helper_service.cc            construction, print mode, the snapshot request
//   helper_service_listener.cc   listener mode: admission, the connection set,
//                                the idle exit, the clean stop
//   helper_service_uninstall.cc  self-uninstall
#pragma once

#include <atomic>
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

namespace sensor_helper {

class HelperService : public sensor_helper::HelperXPCProtocol,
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

  // Print mode: reads the machine through a builder of its own and writes one
  // indented, key-sorted snapshot document and "\n" to standard output;
  // writes nothing when the snapshot cannot be encoded. It needs no service:
  // print mode makes no queue, dispatch or IPC machinery. False when standard
  // output did not take the whole document (errno says why).
  [[nodiscard]] static bool printSnapshot(platform::Kernel& kernel, platform::HIDEventSystem& hid);
  static std::optional<std::string> printedDocument(const sensor_helper::HelperSnapshot& snapshot);

  static constexpr platform::Duration kStopDeadline = std::chrono::milliseconds(900);

  // Listener mode: listens on the service name with this service as delegate
  // and posts the first idle check. The caller then hands the main thread to
  // the main queue, and keeps the listener for as long as the main queue runs.
  std::unique_ptr<platform::Listener> startListener(platform::XPC& xpc);

  // On the main queue: the clean stop (a termination signal). Takes no more
  // connections, answers every request already read, then exits with status
  // 0; exits anyway after kStopDeadline.
  void stop();

  // HelperXPCProtocol: both post their work to the sensors queue and return.
  void fetchSnapshot(SnapshotReply reply) override;
  // The same for one connection: skipped once `live` is false.
  void fetchSnapshotWhile(std::shared_ptr<const std::atomic<bool>> live, SnapshotReply reply);
  void uninstall(UninstallReply reply) override;

  // ListenerDelegate: configures the connection and counts it; always true.
  bool shouldAcceptNewConnection(platform::Listener& listener,
                                 platform::Connection& connection) override;

  // On the main queue only.
  void scheduleIdleExitIfNeeded();

  // A fresh snapshot from the builder, stamped with the contract's versions.
  sensor_helper::HelperSnapshot gatherSnapshot();
  // The same from any builder (print mode's); the service's own adds only the
  // tests' adjustment.
  static sensor_helper::HelperSnapshot snapshotFrom(SnapshotBuilder& builder);

  platform::Queue& sensorsQueue() { return *queue_; }
  // For tests, on the main queue: the live connections and the pending exit.
  const std::set<platform::ConnectionIdentity>& liveConnections() const { return connections_; }
  bool idleExitPending() const { return idleExit_ != nullptr; }
  // Any thread: connections taken and not yet closed.
  int openConnections() const { return openConnections_.load(); }

 private:
  friend class HelperServiceTestPeer;

  void connectionOpened(platform::ConnectionIdentity identity);
  void connectionClosed(platform::ConnectionIdentity identity);
  void idleExitNow();

  Platform platform_;
  SnapshotBuilder builder_;
  std::unique_ptr<platform::Queue> queue_;
  std::set<platform::ConnectionIdentity> connections_;
  std::shared_ptr<platform::WorkItem> idleExit_;
  std::atomic<int> openConnections_{0};
  platform::Listener* listener_ = nullptr;  // owned by startListener's caller
  // Set by tests only (HelperServiceTestPeer), before any request: changes
  // every gathered snapshot, to make one that cannot be encoded.
  std::function<void(sensor_helper::HelperSnapshot&)> adjustSnapshot_;
};

// True when one argument, the program's name included, is exactly "--print".
bool selectsPrintMode(int argc, const char* const* argv);

}  // namespace sensor_helper
