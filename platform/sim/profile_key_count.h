// The limit on how many keys a listed "#KEY" may claim, the count it claims,
// and the room a text needs for its keys: shared by both readers of machine
// profiles. Pure, header-only.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/bytes.h"
#include "platform/sim/machine_profile.h"

namespace sim {

// No controller lists anywhere near this many keys; a profile that claims more
// would make every enumeration walk for hours.
inline constexpr std::uint32_t kMaxKeyCount = 100'000;

// The count a listed "#KEY" holds as the device reports it (the value bytes
// zero-padded to the reported size, at most 32), for the two types that can
// hold a count large enough to make an enumeration walk for hours; absent for
// any other key or type.
inline std::optional<double> claimedKeyCount(const MachineProfile::SMCKey& entry) {
  if (entry.key != std::array<std::uint8_t, 4>{'#', 'K', 'E', 'Y'} || entry.size != 4) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 4> b{};
  std::copy_n(entry.bytes.begin(), std::min<std::size_t>(entry.bytes.size(), 4), b.begin());
  if (entry.type == std::array<std::uint8_t, 4>{'u', 'i', '3', '2'}) {
    return static_cast<double>(platform::bigEndian(b));
  }
  if (entry.type == std::array<std::uint8_t, 4>{'f', 'l', 't', ' '}) {
    const auto bits = static_cast<std::uint32_t>(platform::littleEndian(b));
    return static_cast<double>(std::bit_cast<float>(bits));
  }
  return std::nullopt;
}

// Room for as many keys as a profile text can hold: one per "{", and no more
// than its smallest complete entry allows, so that odd texts reserve little.
inline std::size_t keyRoomFor(std::string_view text) {
  constexpr std::size_t kSmallestEntry = sizeof R"({"key":"....","type":"....","bytes":""})" - 1;
  std::size_t braces = 0;
  if (text.empty()) return 0;
  for (const char *p = text.data(), *end = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, '{', static_cast<std::size_t>(end - p))));
       ++p) {
    ++braces;
  }
  return std::min(braces, text.size() / kSmallestEntry);
}

}  // namespace sim
