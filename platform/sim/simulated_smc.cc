/*
 * Answers controller calls from a list of keys held in memory and counts them. callStructMethod
 * checks the connection and passes the record on with this object as the key store, whose methods
 * turn a four-byte code into an index through a hash table and read the key there. The table, the
 * call counters and the motion all refer to keys by index, so the order and codes of keys_ stay
 * fixed after construction; setBytes changes value bytes alone. FaultyKernel stands in front of
 * any kernel and makes chosen calls fail.
 */
#include "platform/sim/simulated_smc.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

#include "platform/bytes.h"

namespace sensor_helper {

namespace sim {

namespace {

constexpr platform::Kernel::Service kSMCService = 1;
constexpr platform::Kernel::Connection kSMCConnection = 0x5c;

// The code of a key or type, first byte most significant (the last four
// bytes of a longer text count).
std::uint32_t codeOf(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(platform::bigEndian(bytes));
}

// The same for a key or type of four bytes, as one word.
std::uint32_t codeOf(const std::array<std::uint8_t, 4>& bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

std::uint32_t codeOf(std::string_view text) {
  return codeOf(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

SimulatedSMC::SimulatedSMC(const MachineProfile& profile) : SimulatedSMC(profile.smc) {}

SimulatedSMC::SimulatedSMC(std::vector<MachineProfile::SMCKey> keys)
    : keys_(std::move(keys)), callsByIndex_(makeCallTable(keys_.size())) {
  // No more keys than a 32-bit index names, one kept for a free slot: a
  // controller lists far fewer.
  constexpr std::size_t kMaxKeys = std::numeric_limits<std::uint32_t>::max() - 1;
  if (keys_.size() > kMaxKeys) keys_.resize(kMaxKeys);
  const auto count = static_cast<std::uint32_t>(keys_.size());
  // Built in index order, so a code listed twice keeps its first listing.
  byCode_.resize(std::bit_ceil(std::size_t{count} + count / 4 + 1));
  // At least one slot stays free, which is what ends a search for an unlisted code. For 4 keys, 4
  // + 1 + 1 = 6 rounds up to 8 slots and the shift is 61, leaving the top 3 bits. An empty list
  // gives one slot; the shift is then held at 63, because shifting a 64-bit value by 64 is
  // undefined.
  slotShift_ = 64 - std::max(std::countr_zero(byCode_.size()), 1);
  const std::size_t last = byCode_.size() - 1;
  for (std::uint32_t index = 0; index < count; ++index) {
    const std::uint32_t code = codeOf(keys_[index].key);
    for (std::size_t slot = slotOf(code);; slot = (slot + 1) & last) {
      if (byCode_[slot] == 0) {
        // Stored as index + 1 so that 0 can mean free; readers subtract the 1 again.
        byCode_[slot] = index + 1;
        break;
      }
      // A repeated code gets no slot of its own. Its later listing can still be reached through
      // keyAtIndex, but not by code.
      if (codeOf(keys_[byCode_[slot] - 1].key) == code) break;
    }
  }
  countKey_.key = {'#', 'K', 'E', 'Y'};
  countKey_.type = {'u', 'i', '3', '2'};
  // Most significant byte first: 300 keys give 0, 0, 1, 44.
  countKey_.bytes = {static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
                     static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
  countKey_.size = 4;
  countKey_.attributes = 0x80;
}

// The table comes from calloc, so it must go back through free, not delete.
void SimulatedSMC::FreeCalls::operator()(KeyCalls* calls) const { std::free(calls); }

SimulatedSMC::CallTable SimulatedSMC::makeCallTable(std::size_t count) {
  // calloc gives fresh pages zeroed without writing them.
  return CallTable(
      static_cast<KeyCalls*>(std::calloc(std::max<std::size_t>(count, 1), sizeof(KeyCalls))));
}

std::size_t SimulatedSMC::slotOf(std::uint32_t code) const {
  // Fibonacci hashing: the top bits of the product spread codes that differ
  // in any byte.
  return (code * std::uint64_t{0x9e37'79b9'7f4a'7c15}) >> slotShift_ & (byCode_.size() - 1);
}

std::optional<std::uint32_t> SimulatedSMC::indexOf(std::uint32_t code) const {
  // Walks on from the starting slot, wrapping at the end, until the code or a free slot turns up.
  // This works because entries are never removed.
  for (std::size_t slot = slotOf(code);; slot = (slot + 1) & (byCode_.size() - 1)) {
    const std::uint32_t entry = byCode_[slot];
    if (entry == 0) return std::nullopt;
    if (codeOf(keys_[entry - 1].key) == code) return entry - 1;
  }
}

platform::Kernel::Service SimulatedSMC::firstMatchingService(std::string_view className) {
  if (className != "AppleSMC") return 0;
  ++heldServices_;
  return kSMCService;
}

int SimulatedSMC::openUserClient(Service service, std::uint32_t type, Connection* connection) {
  // On failure neither the caller's connection nor the count of open ones is touched.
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

const SimulatedSMC::Key* SimulatedSMC::find(std::optional<std::uint32_t> index,
                                            std::uint32_t code) const {
  if (index) return &keys_[*index];
  // Reached when the code is not listed, so a "#KEY" in the profile takes precedence over the
  // built-in one.
  if (code == codeOf(countKey_.key)) return &countKey_;
  return nullptr;
}

void SimulatedSMC::count(std::uint8_t command, std::uint32_t code,
                         std::optional<std::uint32_t> index) {
  ++totalCalls_;
  ++callsByCommand_[command];
  if (command == SMCParam::keyAtIndex) return;
  // calls() tests the same condition to decide where to look, so the two must change together. The
  // built-in "#KEY" has no index and is counted in the map.
  if (index && callsByIndex_ &&
      (command == SMCParam::keyInformation || command == SMCParam::readBytes)) {
    KeyCalls& calls = callsByIndex_[*index];
    ++(command == SMCParam::keyInformation ? calls.information : calls.read);
  } else {
    ++otherCallsByKey_[{command, code}];
  }
}

int SimulatedSMC::callStructMethod(Connection connection, std::uint32_t selector, const void* input,
                                   std::size_t inputSize, void* output, std::size_t* outputSize) {
  if (connection != kSMCConnection) return SMCParam::kBadArgument;
  return platform::answerSMCCallInPlace(*this, selector, input, inputSize, output, outputSize);
}

void SimulatedSMC::observe(const SMCParam& request) {
  // A key walk's calls, counted by command alone, in line.
  if (request.data8 == SMCParam::keyAtIndex) [[likely]] {
    ++totalCalls_;
    ++callsByCommand_[request.data8];
    return;
  }
  // Runs for unknown keys and commands as well, so a call that fails with a result byte is still
  // counted.
  count(request.data8, request.key, indexOf(request.key));
}

std::optional<platform::SMCKeyStore::Information> SimulatedSMC::information(std::uint32_t code) {
  const Key* key = find(indexOf(code), code);
  if (key == nullptr) return std::nullopt;
  // The size is the key's declared one, not the length of its bytes, so it stays the same after
  // setBytes.
  return Information{key->size, codeOf(key->type), key->attributes};
}

platform::SMCKeyStore::Read SimulatedSMC::read(std::uint32_t code, std::span<std::uint8_t> bytes) {
  const auto index = indexOf(code);
  const Key* key = find(index, code);
  if (key == nullptr) return {SMCParam::kKeyNotFound};
  if (!key->readable) return {SMCParam::kNotReadable};
  // A moving key reads as its motion has it now.
  const auto moved = motion_ && index ? motion_->bytesOf(*index) : std::nullopt;
  const std::span<const std::uint8_t> value = moved
                                                  ? std::span<const std::uint8_t>(*moved)
                                                  : std::span(key->bytes.data(), key->bytes.size());
  // Copies what fits and reports that length: a 2-byte value in a 32-byte buffer gives 2 and
  // leaves the rest of the buffer as it was. value is a view, so moved has to stay in scope until
  // the copy is done.
  const std::size_t size = std::min(value.size(), bytes.size());
  std::copy_n(value.data(), size, bytes.data());
  return {0, size};
}

std::optional<std::uint32_t> SimulatedSMC::keyAtIndex(std::uint32_t index) {
  if (index >= keys_.size()) return std::nullopt;
  return codeOf(keys_[index].key);
}

bool SimulatedSMC::move(const MotionDescription& description, std::string* error) {
  auto motion = MachineMotion::make(
      description,
      [this](const std::string& key) -> std::optional<MachineMotion::KeyRef> {
        // codeOf keeps the last four bytes of a longer text, so without this check "xABCD" would
        // pass for "ABCD".
        if (key.size() != 4) return std::nullopt;
        const auto index = indexOf(codeOf(std::string_view(key)));
        if (!index) return std::nullopt;
        return MachineMotion::KeyRef{key, *index, codeOf(keys_[*index].type),
                                     keys_[*index].bytes.toVector()};
      },
      error);
  // A description that does not fit leaves an earlier motion running.
  if (!motion) return false;
  motion_ = std::move(*motion);
  return true;
}

void SimulatedSMC::setBytes(std::string_view key, const std::vector<std::uint8_t>& bytes) {
  // An unlisted key is ignored, the built-in "#KEY" included.
  if (const auto index = indexOf(codeOf(key))) keys_[*index].bytes = bytes;
}

std::uint64_t SimulatedSMC::calls(std::uint8_t command) const { return callsByCommand_[command]; }

std::uint64_t SimulatedSMC::calls(std::uint8_t command, std::string_view key) const {
  const std::uint32_t code = codeOf(key);
  const auto index = indexOf(code);
  if (index && callsByIndex_ &&
      (command == SMCParam::keyInformation || command == SMCParam::readBytes)) {
    const KeyCalls& calls = callsByIndex_[*index];
    return command == SMCParam::keyInformation ? calls.information : calls.read;
  }
  // A pair that was never counted gives 0. So does keyAtIndex with any key, as that command is
  // counted without one.
  auto it = otherCallsByKey_.find({command, code});
  return it == otherCallsByKey_.end() ? 0 : it->second;
}

std::uint64_t SimulatedSMC::totalCalls() const { return totalCalls_; }

void SimulatedSMC::resetCounts() {
  callsByCommand_.fill(0);
  // A new zeroed table replaces the old one, which spares clearing entries that were never
  // touched.
  callsByIndex_ = makeCallTable(keys_.size());
  otherCallsByKey_.clear();
  totalCalls_ = 0;
}

platform::Kernel::Service FaultyKernel::firstMatchingService(std::string_view className) {
  // The wrapped kernel is not asked, so it holds no service for a lookup that failed here.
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
  // The rule sees complete records alone; a null or wrongly sized input goes straight to the
  // wrapped kernel.
  if (rule_ && input != nullptr && inputSize == sizeof(SMCParam)) {
    SMCParam request;
    std::memcpy(&request, input, sizeof request);
    fault = rule_(request);
  }
  // Returns before the wrapped kernel is called, so its counters do not see this call. A
  // resultByte fault is set afterwards, so that call is counted.
  if (fault == Fault::returnCode) return SMCParam::kBadArgument;
  const int status =
      KernelWrapper::callStructMethod(connection, selector, input, inputSize, output, outputSize);
  // Output is touched only after a success status, when it holds an answered record; its other
  // fields stay as the wrapped kernel left them.
  if (fault == Fault::resultByte && status == 0) {
    static_cast<SMCParam*>(output)->result = SMCParam::kBadCommand;
  }
  return status;
}

}  // namespace sim

}  // namespace sensor_helper
