#include "platform/sim/simulated_smc.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "platform/bytes.h"

namespace sim {

namespace {

constexpr platform::Kernel::Service kSMCService = 1;
constexpr platform::Kernel::Connection kSMCConnection = 0x5c;

// The code of a key or type, first byte most significant (the last four
// bytes of a longer text count).
std::uint32_t codeOf(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(platform::bigEndian(bytes));
}

std::uint32_t codeOf(std::string_view text) {
  return codeOf(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

SimulatedSMC::SimulatedSMC(const MachineProfile& profile) {
  keys_.reserve(profile.smc.size());
  byCode_.reserve(profile.smc.size());
  for (const auto& entry : profile.smc) {
    auto& key = keys_.emplace_back(Key{
        codeOf(entry.key), codeOf(entry.type), {}, entry.size, entry.attributes, entry.readable});
    std::copy_n(entry.bytes.begin(), std::min(entry.bytes.size(), key.bytes.size()),
                key.bytes.begin());
    byCode_.emplace_back(key.code, static_cast<std::uint32_t>(keys_.size() - 1));
  }
  // Indices are distinct, so sorting the pairs whole keeps each code's
  // listings in index order without a stable sort's scratch buffer.
  std::sort(byCode_.begin(), byCode_.end());
  byCode_.erase(std::unique(byCode_.begin(), byCode_.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                byCode_.end());
  const auto count = static_cast<std::uint32_t>(keys_.size());
  countKey_ = Key{codeOf("#KEY"),
                  codeOf("ui32"),
                  {static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
                   static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)},
                  4,
                  0x80,
                  true};
}

std::optional<std::size_t> SimulatedSMC::indexOf(std::uint32_t code) const {
  auto it = std::lower_bound(byCode_.begin(), byCode_.end(), code,
                             [](const auto& entry, std::uint32_t c) { return entry.first < c; });
  if (it == byCode_.end() || it->first != code) return std::nullopt;
  return it->second;
}

platform::Kernel::Service SimulatedSMC::firstMatchingService(std::string_view className) {
  if (className != "AppleSMC") return 0;
  ++heldServices_;
  return kSMCService;
}

int SimulatedSMC::openUserClient(Service service, std::uint32_t type, Connection* connection) {
  if (service != kSMCService || type != 0 || connection == nullptr) return SMCParam::kBadArgument;
  *connection = kSMCConnection;
  ++openConnections_;
  return 0;
}

void SimulatedSMC::release(Service service) {
  if (service == kSMCService) --heldServices_;
}

void SimulatedSMC::close(Connection connection) {
  if (connection == kSMCConnection) --openConnections_;
}

const SimulatedSMC::Key* SimulatedSMC::find(std::uint32_t code) const {
  if (const auto index = indexOf(code)) return &keys_[*index];
  if (code == countKey_.code) return &countKey_;
  return nullptr;
}

int SimulatedSMC::callStructMethod(Connection connection, std::uint32_t selector, const void* input,
                                   std::size_t inputSize, void* output, std::size_t* outputSize) {
  if (connection != kSMCConnection || selector != SMCParam::kSelector ||
      inputSize != sizeof(SMCParam) || input == nullptr || output == nullptr ||
      outputSize == nullptr || *outputSize != sizeof(SMCParam)) {
    return SMCParam::kBadArgument;
  }
  SMCParam request;
  std::memcpy(&request, input, sizeof request);
  SMCParam reply;
  std::memset(&reply, 0, sizeof reply);

  ++totalCalls_;
  ++callsByCommand_[request.data8];
  if (request.data8 != SMCParam::keyAtIndex) ++callsByKey_[{request.data8, request.key}];

  switch (request.data8) {
    case SMCParam::keyInformation:
      if (const Key* key = find(request.key)) {
        reply.key = request.key;
        reply.keyInfo.dataSize = key->size;
        reply.keyInfo.dataType = key->type;
        reply.keyInfo.dataAttributes = key->attributes;
      } else {
        reply.result = SMCParam::kKeyNotFound;
      }
      break;
    case SMCParam::readBytes:
      if (const Key* key = find(request.key); key == nullptr) {
        reply.result = SMCParam::kKeyNotFound;
      } else if (!key->readable) {
        reply.result = SMCParam::kNotReadable;
      } else {
        reply.key = request.key;
        static_assert(sizeof reply.bytes == sizeof key->bytes);
        std::memcpy(reply.bytes, key->bytes.data(), sizeof reply.bytes);
      }
      break;
    case SMCParam::keyAtIndex:
      if (request.data32 < keys_.size()) {
        reply.key = keys_[request.data32].code;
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

void SimulatedSMC::setBytes(std::string_view key, std::vector<std::uint8_t> bytes) {
  if (const auto index = indexOf(codeOf(key))) {
    auto& stored = keys_[*index].bytes;
    stored.fill(0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), stored.size()), stored.begin());
  }
}

std::uint64_t SimulatedSMC::calls(std::uint8_t command) const {
  auto it = callsByCommand_.find(command);
  return it == callsByCommand_.end() ? 0 : it->second;
}

std::uint64_t SimulatedSMC::calls(std::uint8_t command, std::string_view key) const {
  auto it = callsByKey_.find({command, codeOf(key)});
  return it == callsByKey_.end() ? 0 : it->second;
}

std::uint64_t SimulatedSMC::totalCalls() const { return totalCalls_; }

void SimulatedSMC::resetCounts() {
  callsByCommand_.clear();
  callsByKey_.clear();
  totalCalls_ = 0;
}

platform::Kernel::Service FaultyKernel::firstMatchingService(std::string_view className) {
  if (failMatching_) return 0;
  return KernelWrapper::firstMatchingService(className);
}

int FaultyKernel::openUserClient(Service service, std::uint32_t type, Connection* connection) {
  if (failOpen_) return SMCParam::kBadArgument;
  return KernelWrapper::openUserClient(service, type, connection);
}

int FaultyKernel::callStructMethod(Connection connection, std::uint32_t selector, const void* input,
                                   std::size_t inputSize, void* output, std::size_t* outputSize) {
  Fault fault = Fault::none;
  if (rule_ && input != nullptr && inputSize == sizeof(SMCParam)) {
    SMCParam request;
    std::memcpy(&request, input, sizeof request);
    fault = rule_(request);
  }
  if (fault == Fault::returnCode) return SMCParam::kBadArgument;
  const int status =
      KernelWrapper::callStructMethod(connection, selector, input, inputSize, output, outputSize);
  if (fault == Fault::resultByte && status == 0) {
    static_cast<SMCParam*>(output)->result = SMCParam::kBadCommand;
  }
  return status;
}

}  // namespace sim
