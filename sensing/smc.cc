#include "sensing/smc.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>

#include "platform/bytes.h"
#include "platform/smc_data_type.h"

namespace sensor_helper {

namespace {

SMCParam emptyRecord() {
  SMCParam record;
  std::memset(&record, 0, sizeof record);
  return record;
}

}  // namespace

std::unique_ptr<SMC> SMC::open(platform::Kernel& kernel) {
  const platform::Kernel::Service service = kernel.firstMatchingService("AppleSMC");
  if (service == 0) return nullptr;
  platform::Kernel::Connection connection = 0;
  const int status = kernel.openUserClient(service, 0, &connection);
  kernel.release(service);
  if (status != 0) return nullptr;
  return std::unique_ptr<SMC>(new SMC(kernel, connection));
}

SMC::SMC(platform::Kernel& kernel, platform::Kernel::Connection connection)
    : kernel_(kernel), connection_(connection) {}

SMC::~SMC() { kernel_.close(connection_); }

bool SMC::call(const SMCParam& request, SMCParam& reply) {
  std::memset(&reply, 0, sizeof reply);
  std::size_t replySize = sizeof reply;
  const int status = kernel_.callStructMethod(connection_, SMCParam::kSelector, &request,
                                              sizeof request, &reply, &replySize);
  return status == 0 && reply.result == 0;
}

std::optional<SMC::KeyInfo> SMC::keyInfo(std::uint32_t code) {
  const auto at = std::lower_bound(keyInfoCache_.begin(), keyInfoCache_.end(), code,
                                   [](const std::pair<std::uint32_t, KeyInfo>& entry,
                                      std::uint32_t c) { return entry.first < c; });
  if (at != keyInfoCache_.end() && at->first == code) return at->second;
  SMCParam request = emptyRecord();
  request.key = code;
  request.data8 = SMCParam::keyInformation;
  SMCParam reply;
  if (!call(request, reply)) return std::nullopt;
  const KeyInfo info{reply.keyInfo.dataSize, reply.keyInfo.dataType, reply.keyInfo.dataAttributes};
  // Room for a snapshot's keys at the first entry, so the list rarely grows
  // (the place is kept as an index: making room moves the entries).
  const auto place = at - keyInfoCache_.begin();
  if (keyInfoCache_.empty()) keyInfoCache_.reserve(kKeyInfoCacheRoom);
  keyInfoCache_.insert(keyInfoCache_.begin() + place, {code, info});
  return info;
}

std::optional<SMC::Bytes> SMC::read(std::uint32_t code, const KeyInfo& info) {
  SMCParam request = emptyRecord();
  request.key = code;
  request.keyInfo.dataSize = info.dataSize;
  request.data8 = SMCParam::readBytes;
  SMCParam reply;
  if (!call(request, reply)) return std::nullopt;
  Bytes bytes;
  bytes.count = std::min<std::size_t>(info.dataSize, sizeof reply.bytes);
  std::memcpy(bytes.data.data(), reply.bytes, bytes.count);
  return bytes;
}

std::optional<std::uint32_t> SMC::keyCode(std::string_view key) {
  return platform::fourCharCode(key);
}

std::optional<double> SMC::decode(std::span<const std::uint8_t> bytes, std::uint32_t type) {
  const std::size_t n = bytes.size();
  auto be16 = [&] { return static_cast<std::uint16_t>(platform::bigEndian(bytes.first(2))); };
  switch (type) {
    case platform::SMCDataType::kUI8:
      if (n < 1) return std::nullopt;
      return bytes[0];
    case platform::SMCDataType::kUI16:
      if (n < 2) return std::nullopt;
      return be16();
    case platform::SMCDataType::kUI32:
      if (n != 4) return std::nullopt;
      return static_cast<double>(platform::bigEndian(bytes));
    case platform::SMCDataType::kSP78:
      if (n < 2) return std::nullopt;
      return static_cast<std::int16_t>(be16()) * 0.00390625;
    case platform::SMCDataType::kFPE2:
      if (n < 2) return std::nullopt;
      return be16() * 0.25;
    case platform::SMCDataType::kFLT: {
      if (n != 4) return std::nullopt;
      const auto bits = static_cast<std::uint32_t>(platform::littleEndian(bytes));
      return static_cast<double>(std::bit_cast<float>(bits));
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> SMC::value(std::string_view key) {
  const auto code = keyCode(key);
  if (!code) return std::nullopt;
  const auto info = keyInfo(*code);
  if (!info) return std::nullopt;
  const auto bytes = read(*code, *info);
  if (!bytes) return std::nullopt;
  return decode(bytes->view(), info->dataType);
}

std::vector<std::string> SMC::allKeys(std::string_view prefix) {
  std::vector<std::string> keys;
  const auto count = value("#KEY");
  // A count that is not a number from 1 up has no keys to list. The key
  // information could describe "#KEY" with a signed or floating type; the
  // largest count a "ui32" can hold bounds the walk either way.
  if (!count || !(*count >= 1)) return keys;
  const double limit = 4294967295.0;
  const auto n = static_cast<std::uint32_t>(std::min(std::trunc(*count), limit));
  // A key starts with the prefix when its first bytes, the code's most
  // significant, are the prefix's; a prefix longer than a key keeps none.
  const bool anyCanMatch = prefix.size() <= 4;
  std::uint32_t prefixCode = 0;
  std::uint32_t prefixMask = 0;
  for (std::size_t i = 0; anyCanMatch && i < prefix.size(); ++i) {
    const auto shift = static_cast<unsigned>(24 - 8 * i);
    prefixCode |= std::uint32_t{static_cast<std::uint8_t>(prefix[i])} << shift;
    prefixMask |= std::uint32_t{0xff} << shift;
  }
  // The codes kept, in index order, and their texts made once the walk is
  // over: room for the keys a count claims (up to far more than any
  // controller lists) when every key is kept; a prefix keeps few, and room
  // for a few dozen (the compiled-in machine lists 35 temperature keys)
  // spares the list its first growths.
  std::vector<std::uint32_t> codes;
  codes.reserve(std::min<std::uint32_t>(n, prefix.empty() ? 1u << 16 : kPrefixedKeysRoom));
  // One request and one reply record for the whole walk: only the index
  // changes from call to call.
  SMCParam request = emptyRecord();
  request.data8 = SMCParam::keyAtIndex;
  SMCParam reply;
  for (std::uint32_t i = 0; i < n; ++i) {
    request.data32 = i;
    if (!call(request, reply)) continue;
    // A key with a byte outside ASCII is not listed.
    const std::uint32_t code = reply.key;
    if ((code & 0x80808080u) != 0) continue;
    if (anyCanMatch && (code & prefixMask) == prefixCode) codes.push_back(code);
  }
  keys.reserve(codes.size());
  for (const std::uint32_t code : codes) {
    const std::array<char, 4> bytes{static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                                    static_cast<char>(code >> 8), static_cast<char>(code)};
    keys.emplace_back(bytes.data(), bytes.size());
  }
  return keys;
}

}  // namespace sensor_helper
