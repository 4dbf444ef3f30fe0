#include "platform/smc_device.h"

#include <cstring>

namespace sensor_helper {

namespace platform {

int answerSMCCall(SMCKeyStore& store, std::uint32_t selector, const void* input,
                  std::size_t inputSize, void* output, std::size_t* outputSize) {
  if (selector != SMCParam::kSelector || inputSize != sizeof(SMCParam) || input == nullptr ||
      output == nullptr || outputSize == nullptr || *outputSize != sizeof(SMCParam)) {
    return SMCParam::kBadArgument;
  }
  SMCParam request;
  std::memcpy(&request, input, sizeof request);
  store.observe(request);
  SMCParam reply;
  std::memset(&reply, 0, sizeof reply);

  switch (request.data8) {
    case SMCParam::keyInformation:
      if (const auto information = store.information(request.key)) {
        reply.key = request.key;
        reply.keyInfo.dataSize = information->size;
        reply.keyInfo.dataType = information->type;
        reply.keyInfo.dataAttributes = information->attributes;
      } else {
        reply.result = SMCParam::kKeyNotFound;
      }
      break;
    case SMCParam::readBytes: {
      const SMCKeyStore::Read read = store.read(request.key, reply.bytes);
      if (read.result == 0) {
        reply.key = request.key;
      } else {
        reply.result = read.result;
        std::memset(reply.bytes, 0, sizeof reply.bytes);
      }
      break;
    }
    case SMCParam::keyAtIndex:
      if (const auto key = store.keyAtIndex(request.data32)) {
        reply.key = *key;
      } else {
        reply.result = SMCParam::kKeyNotFound;
      }
      break;
    default:
      reply.result = SMCParam::kBadCommand;
      break;
  }
  std::memcpy(output, &reply, sizeof reply);
  *outputSize = sizeof reply;
  return 0;
}

}  // namespace platform

}  // namespace sensor_helper
