// SMCDevice: the SMC user client's side of the 80-byte record (smc_param.h),
// written once for every backend: it checks a struct-method call's arguments,
// decodes the request, dispatches on the command (9 key information, 5 read
// bytes, 8 key at index; any other is kBadCommand) and encodes the reply. A
// backend supplies only its key store, through the three operations below,
// and its own services and connections (platform::Kernel).
//
// Absent means: the key is not presented (result kKeyNotFound), or, for a read,
// presented but unreadable (kNotReadable). The same thread as the backend's
// other calls; the store outlives nothing it is handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "platform/smc_param.h"

namespace sensor_helper {

namespace platform {

class SMCKeyStore {
 public:
  struct Information {
    std::uint32_t size = 0;  // the dataSize key information reports
    std::uint32_t type = 0;  // the type's code, first byte most significant
    std::uint8_t attributes = 0;
  };

  // What a read found: the key's result byte (0, kKeyNotFound or
  // kNotReadable) and, when 0, how many value bytes it wrote.
  struct Read {
    std::uint8_t result = 0;
    std::size_t size = 0;
  };

  virtual ~SMCKeyStore() = default;

  virtual std::optional<Information> information(std::uint32_t key) = 0;
  // Writes the first bytes of the key's value (at most bytes.size()) into
  // `bytes`; the rest of the record stays zero.
  virtual Read read(std::uint32_t key, std::span<std::uint8_t> bytes) = 0;
  virtual std::optional<std::uint32_t> keyAtIndex(std::uint32_t index) = 0;

  // Sees every well-formed request before it is answered (a backend that
  // counts calls); nothing by default.
  virtual void observe(const SMCParam& request) { (void)request; }
};

// Answers one struct-method call of an open connection from `store`: the
// call's return code (kBadArgument for a wrong selector, size or pointer; 0
// otherwise, the outcome in the reply's result byte).
int answerSMCCall(SMCKeyStore& store, std::uint32_t selector, const void* input,
                  std::size_t inputSize, void* output, std::size_t* outputSize);

// The same answer, made where it is called: a backend whose class is final and
// is its own store (the simulated ones, sim::ConstantSMC and sim::SimulatedSMC)
// then has the store's operations called directly instead of through the
// store's table, on every call of a key walk.
inline int answerSMCCallInPlace(SMCKeyStore& store, std::uint32_t selector, const void* input,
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
