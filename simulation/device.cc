/*
 * Passes SMC calls on to the wrapped kernel, after adding the delay and read failures that the
 * schedule currently asks for. Faults and slowness are looked up through references on each call,
 * so a change by the owner takes effect from the next one.
 */
#include "simulation/device.h"

#include <cstring>

#include "platform/bytes.h"
#include "platform/smc_param.h"

namespace sensor_helper {

namespace simulation {

int Device::callStructMethod(Connection connection, std::uint32_t selector, const void* input,
                             std::size_t inputSize, void* output, std::size_t* outputSize) {
  // Time passes before the fault check, so a failing read on a slow device takes 3 ms too.
  if (slow_ && clock_) clock_->elapse(kSlowCall);
  // The mask keeps bits 0 to 3 and drops the HID bit; the size check makes the copy below valid.
  if ((faults_ & (kHIDBit - 1)) != 0 && input != nullptr && inputSize == sizeof(SMCParam)) {
    SMCParam request;
    std::memcpy(&request, input, sizeof request);
    // Key information still succeeds for a failing key. With faults equal to 2, bit 1 is set and
    // only byte reads of F0Ac fail.
    if (request.data8 == SMCParam::readBytes) {
      for (std::size_t i = 0; i < kFailingKeys.size(); ++i) {
        if ((faults_ & (1u << i)) && request.key == platform::fourCharCode(kFailingKeys[i])) {
          return SMCParam::kBadArgument;
        }
      }
    }
  }
  return KernelWrapper::callStructMethod(connection, selector, input, inputSize, output,
                                         outputSize);
}

}  // namespace simulation

}  // namespace sensor_helper
