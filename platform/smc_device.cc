/*
 * Gives the inline answerSMCCallInPlace() an ordinary function to link against, for callers that
 * need no direct store calls.
 */
#include "platform/smc_device.h"

namespace sensor_helper {

namespace platform {

int answerSMCCall(SMCKeyStore& store, std::uint32_t selector, const void* input,
                  std::size_t inputSize, void* output, std::size_t* outputSize) {
  return answerSMCCallInPlace(store, selector, input, inputSize, output, outputSize);
}

}  // namespace platform

}  // namespace sensor_helper
