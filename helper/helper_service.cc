#include "helper/helper_service.h"

#include <cstdio>
#include <cstring>

#include "contract/helper_constants.h"

HelperService::HelperService(Platform platform)
    : platform_(std::move(platform)),
      builder_(platform_.kernel, platform_.hid),
      queue_(platform_.dispatch.makeSerialQueue(
          std::string(sensor_helper::HelperConstants::helperIdentifier) + ".sensors")) {}

HelperService::~HelperService() = default;

sensor_helper::HelperSnapshot HelperService::gatherSnapshot() {
  sensor_helper::HelperSnapshot snapshot;
  snapshot.protocolVersion = sensor_helper::HelperConstants::protocolVersion;
  snapshot.helperVersion = sensor_helper::HelperConstants::helperVersion;
  // In this order: sensors, fans, power.
  snapshot.sensors = builder_.sensors();
  snapshot.fans = builder_.fans();
  snapshot.power = builder_.power();
  if (adjustSnapshot_) adjustSnapshot_(snapshot);
  return snapshot;
}

std::optional<std::string> HelperService::printedDocument(
    const sensor_helper::HelperSnapshot& snapshot) {
  // The writer refuses text that is not valid UTF-8, so what it gives is text.
  auto document = sensor_helper::writeSnapshot(snapshot, sensor_helper::JSONStyle::prettySorted);
  if (!document) return std::nullopt;
  return *document + "\n";
}

void HelperService::printSnapshot() {
  if (auto text = printedDocument(gatherSnapshot()))
    std::fwrite(text->data(), 1, text->size(), stdout);
}

bool selectsPrintMode(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], "--print") == 0) return true;
  }
  return false;
}
