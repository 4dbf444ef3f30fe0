// The wire format of the named service (doc/wire_format.md): length-prefixed
// frames on a Unix stream socket.
//
//   frame   = length:u32 (big-endian, 5 to kMaxFrame) payload
//   payload = type:u8 id:u32 (big-endian) body
//
//   type 0x01 fetch snapshot request     body empty
//   type 0x02 uninstall request          body empty
//   type 0x81 snapshot reply             body 0x00 (none) | 0x01 document bytes
//   type 0x82 uninstall reply            body 0x00 (none) | 0x01 message text
//   type 0x83 not admitted               body empty, id 0: the helper refuses
//                                        the connection and closes it
//
// Requests travel to the helper, replies to the client; a frame of the other
// direction, an unknown type, a bad body or a length out of range is malformed.
// Requests have an empty body, so a frame to the helper whose length is not 5
// is malformed as soon as its length is seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sensor_helper {

namespace host::wire {

inline constexpr std::size_t kMaxFrame = 1 << 20;

enum class Type : std::uint8_t {
  fetchSnapshot = 0x01,
  uninstall = 0x02,
  snapshotReply = 0x81,
  uninstallReply = 0x82,
  notAdmitted = 0x83,
};

// The size of every request frame.
inline constexpr std::size_t kRequestFrameSize = 9;

enum class Direction { toHelper, toClient };

struct Message {
  Type type = Type::fetchSnapshot;
  std::uint32_t id = 0;
  std::optional<std::string> value;  // replies only

  friend bool operator==(const Message&, const Message&) = default;
};

std::string encode(const Message& message);

enum class Decoded { message, needMore, malformed };

// Decodes the first frame of `buffer`. On `message`, `*consumed` is the
// frame's size. A length out of range is malformed as soon as it is seen.
Decoded decode(std::string_view buffer, Direction direction, Message* out, std::size_t* consumed);

}  // namespace host::wire

}  // namespace sensor_helper
