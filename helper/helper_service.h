// HelperService: the helper's one service object. It owns the snapshot builder
// (and through it the SMC client and HID reader) and the sensors queue, the
// serial queue on which, in listener mode, every use of the builder happens.
//
// Print mode uses the builder on the main thread instead, and the sensors
// queue stays idle. The platform services it is given must outlive it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "contract/helper_snapshot.h"
#include "platform/dispatch.h"
#include "platform/hid.h"
#include "platform/kernel.h"
#include "sensing/snapshot_builder.h"

class HelperService {
 public:
  struct Platform {
    platform::Kernel& kernel;
    platform::HIDEventSystem& hid;
    platform::Dispatch& dispatch;
  };

  // Opens the SMC client, then the HID reader, then makes the sensors queue.
  explicit HelperService(Platform platform);

  // Writes one indented, key-sorted snapshot document and "\n" to standard
  // output; writes nothing when the snapshot cannot be encoded.
  void printSnapshot();

  // The text printSnapshot writes for a snapshot: the document and "\n", or
  // nothing when it cannot be encoded.
  static std::optional<std::string> printedDocument(const HelperSnapshot& snapshot);

  // A fresh snapshot from the builder, stamped with the contract's versions.
  HelperSnapshot gatherSnapshot();

  platform::Queue& sensorsQueue() { return *queue; }
  SnapshotBuilder& snapshotBuilder() { return builder; }

 private:
  Platform platform_;
  SnapshotBuilder builder;
  std::unique_ptr<platform::Queue> queue;
};

// True when one argument, the program's name included, is exactly "--print".
bool selectsPrintMode(int argc, const char* const* argv);
