/*
 * Answers SMC calls from a fixed table of keys and bytes. A caller finds the service by class
 * name, opens a connection and makes struct calls, which hand this object to answerSMCCallInPlace
 * as the key store. The constructor works out once how the table can be searched and whether it
 * lists the key count itself; lookups depend on both answers.
 */
#include "platform/sim/constant_smc.h"

#include <algorithm>

namespace sensor_helper {

namespace sim {

namespace {

constexpr platform::Kernel::Service kSMCService = 1;
constexpr platform::Kernel::Connection kSMCConnection = 0x5c;
constexpr std::uint32_t kCountKey = 0x234b4559;  // "#KEY"
constexpr std::uint32_t kUI32 = 0x75693332;      // "ui32"

}  // namespace

ConstantSMC::ConstantSMC(ConstantMachine machine) : machine_(machine) {
  // Looks for a neighbour pair out of strictly ascending order. Codes 3, 5, 5 count as unsorted,
  // so a table with duplicates is searched linearly and the first match wins.
  sorted_ = std::adjacent_find(machine_.keys.begin(), machine_.keys.end(),
                               [](const ConstantKey& a, const ConstantKey& b) {
                                 return a.code >= b.code;
                               }) == machine_.keys.end();
  // Must follow sorted_, which find() reads to choose its search.
  countListed_ = find(kCountKey) != nullptr;
}

const ConstantKey* ConstantSMC::find(std::uint32_t code) const {
  const auto keys = machine_.keys;
  if (sorted_) {
    const auto it =
        std::lower_bound(keys.begin(), keys.end(), code,
                         [](const ConstantKey& k, std::uint32_t c) { return k.code < c; });
    return it != keys.end() && it->code == code ? &*it : nullptr;
  }
  const auto it =
      std::find_if(keys.begin(), keys.end(), [&](const ConstantKey& k) { return k.code == code; });
  return it != keys.end() ? &*it : nullptr;
}

platform::Kernel::Service ConstantSMC::firstMatchingService(std::string_view className) {
  return className == "AppleSMC" ? kSMCService : 0;
}

int ConstantSMC::openUserClient(Service service, std::uint32_t type, Connection* connection) {
  if (service != kSMCService || type != 0 || connection == nullptr) return SMCParam::kBadArgument;
  *connection = kSMCConnection;
  return 0;
}

// Service and connection are fixed numbers, so there is nothing to free.
void ConstantSMC::release(Service) {}

void ConstantSMC::close(Connection) {}

int ConstantSMC::callStructMethod(Connection connection, std::uint32_t selector, const void* input,
                                  std::size_t inputSize, void* output, std::size_t* outputSize) {
  if (connection != kSMCConnection) return SMCParam::kBadArgument;
  return platform::answerSMCCallInPlace(*this, selector, input, inputSize, output, outputSize);
}

std::optional<platform::SMCKeyStore::Information> ConstantSMC::information(std::uint32_t code) {
  if (const ConstantKey* key = find(code))
    return Information{key->size, key->type, key->attributes};
  // A table without "#KEY" still answers for it, as a four-byte ui32; a listed one takes
  // precedence above.
  if (code == kCountKey && !countListed_) return Information{4, kUI32, 0x80};
  return std::nullopt;
}

platform::SMCKeyStore::Read ConstantSMC::read(std::uint32_t code, std::span<std::uint8_t> bytes) {
  if (const ConstantKey* key = find(code)) {
    if (!key->readable) return {SMCParam::kNotReadable};
    // Copies no more than the caller's buffer holds and returns the clipped size.
    const std::size_t size = std::min<std::size_t>(key->byteCount, bytes.size());
    std::copy_n(machine_.bytes.begin() + key->firstByte, size, bytes.begin());
    return {0, size};
  }
  if (code == kCountKey && !countListed_ && bytes.size() >= 4) {
    const auto count = static_cast<std::uint32_t>(machine_.keys.size());
    // Most significant byte first: 258 keys give 0, 0, 1, 2. The count leaves out the made-up
    // "#KEY".
    bytes[0] = static_cast<std::uint8_t>(count >> 24);
    bytes[1] = static_cast<std::uint8_t>(count >> 16);
    bytes[2] = static_cast<std::uint8_t>(count >> 8);
    bytes[3] = static_cast<std::uint8_t>(count);
    return {0, 4};
  }
  return {SMCParam::kKeyNotFound};
}

std::optional<std::uint32_t> ConstantSMC::keyAtIndex(std::uint32_t index) {
  // Indexes follow table order and stop at the same count that read() reports.
  if (index >= machine_.keys.size()) return std::nullopt;
  return machine_.keys[index].code;
}

}  // namespace sim

}  // namespace sensor_helper
