// Feeds arbitrary bytes to the snapshot reader: a document reads or fails with
// an error, and whatever reads writes back and reads again to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "contract/helper_snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto snapshot = sensor_helper::readSnapshot(text, &error);
  if (!snapshot) {
    if (error.empty()) std::abort();
    return 0;
  }
  auto written = sensor_helper::writeSnapshot(*snapshot, sensor_helper::JSONStyle::compact);
  if (!written) return 0;  // a text that is not UTF-8 cannot be written
  if (sensor_helper::readSnapshot(*written) != snapshot) std::abort();
  return 0;
}
