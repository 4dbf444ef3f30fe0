// HelperService: construction, the snapshot (print mode and the snapshot
// request). Listener mode is in helper_service_listener.cc, self-uninstall in
// helper_service_uninstall.cc.
#include "helper/helper_service.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "contract/helper_constants.h"

namespace sensor_helper {

HelperService::HelperService(Platform platform)
    : platform_(std::move(platform)),
      builder_(platform_.kernel, platform_.hid),
      queue_(platform_.dispatch.makeSerialQueue(
          std::string(sensor_helper::HelperConstants::helperIdentifier) + ".sensors")) {}

HelperService::~HelperService() = default;

sensor_helper::HelperSnapshot HelperService::snapshotFrom(SnapshotBuilder& builder) {
  sensor_helper::HelperSnapshot snapshot;
  snapshot.protocolVersion = sensor_helper::HelperConstants::protocolVersion;
  snapshot.helperVersion = sensor_helper::HelperConstants::helperVersion;
  // In this order: sensors, fans, power.
  snapshot.sensors = builder.sensors();
  snapshot.fans = builder.fans();
  snapshot.power = builder.power();
  return snapshot;
}

sensor_helper::HelperSnapshot HelperService::gatherSnapshot() {
  sensor_helper::HelperSnapshot snapshot = snapshotFrom(builder_);
  if (adjustSnapshot_) adjustSnapshot_(snapshot);
  return snapshot;
}

std::optional<std::string> HelperService::printedDocument(
    const sensor_helper::HelperSnapshot& snapshot) {
  // The writer refuses text that is not valid UTF-8, so what it gives is text.
  auto document = sensor_helper::writeSnapshot(snapshot, sensor_helper::JSONStyle::prettySorted);
  if (document) document->push_back('\n');
  return document;
}

bool HelperService::printSnapshot(platform::Kernel& kernel, platform::HIDEventSystem& hid) {
  // The builder (its SMC client, key lists and HID references) is gone before
  // the document is written, which then reuses the memory they held.
  const auto text = printedDocument([&] {
    SnapshotBuilder builder(kernel, hid);
    return snapshotFrom(builder);
  }());
  if (!text) return true;
  // Straight to the descriptor: one document needs no stream buffer, and
  // standard output is written nowhere else.
  std::string_view rest = *text;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = EIO;
    if (written <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The snapshot request: gathered on the sensors queue, answered with the
// compact document or, when it cannot be encoded, with nothing.
void HelperService::fetchSnapshot(SnapshotReply reply) {
  fetchSnapshotWhile(nullptr, std::move(reply));
}

void HelperService::fetchSnapshotWhile(std::shared_ptr<const std::atomic<bool>> live,
                                       SnapshotReply reply) {
  queue_->async([self = shared_from_this(), live = std::move(live), reply = std::move(reply)] {
    if (live && !live->load()) return;  // its connection has ended: no one to answer
    reply(sensor_helper::writeSnapshot(self->gatherSnapshot(), sensor_helper::JSONStyle::compact));
  });
}

bool selectsPrintMode(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--print") return true;
  }
  return false;
}

}  // namespace sensor_helper
