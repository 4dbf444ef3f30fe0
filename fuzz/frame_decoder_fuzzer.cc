// Feeds arbitrary bytes to the frame decoder in both directions, as a stream:
// every decoded message re-encodes to the very bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux/ipc/wire_format.h"

namespace sensor_helper {

namespace {

int testOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace host::wire;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (Direction direction : {Direction::toHelper, Direction::toClient}) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      Message message;
      std::size_t consumed = 0;
      const auto outcome = decode(bytes.substr(offset), direction, &message, &consumed);
      if (outcome != Decoded::message) break;
      if (consumed == 0 || encode(message) != bytes.substr(offset, consumed)) std::abort();
      offset += consumed;
    }
  }
  return 0;
}

}  // namespace

}  // namespace sensor_helper

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return sensor_helper::testOneInput(data, size);
}
