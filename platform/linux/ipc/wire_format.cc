/*
 * Turns messages into frames and back with no I/O and no state kept between calls. The caller owns
 * the buffer: it offers decode what has arrived, and after a message can drop `consumed` bytes and
 * offer the rest. The length is judged first, the type and body only once the whole frame is
 * present. The output parameters are written only on success.
 */
#include "platform/linux/ipc/wire_format.h"

namespace sensor_helper {

namespace host::wire {

namespace {

void putU32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// Needs at least four bytes. The cast to unsigned keeps a byte such as 0x81 from being
// sign-extended and setting the higher bits.
std::uint32_t getU32(std::string_view in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<std::uint8_t>(in[static_cast<std::size_t>(i)]);
  return value;
}

bool isReply(Type type) { return type == Type::snapshotReply || type == Type::uninstallReply; }

}  // namespace

std::string encode(const Message& message) {
  const bool reply = isReply(message.type);
  // An absent and an empty value both give a body of 1 byte, the presence byte that tells them
  // apart; "abc" gives 4.
  const std::size_t body = reply ? 1 + (message.value ? message.value->size() : 0) : 0;
  std::string frame;
  frame.reserve(4 + 5 + body);
  putU32(frame, static_cast<std::uint32_t>(5 + body));
  frame += static_cast<char>(message.type);
  putU32(frame, message.id);
  if (reply) {
    frame += static_cast<char>(message.value ? 1 : 0);
    if (message.value) frame += *message.value;
  }
  return frame;
}

Decoded decode(std::string_view buffer, Direction direction, Message* out, std::size_t* consumed) {
  if (buffer.size() < 4) return Decoded::needMore;
  const std::uint32_t length = getU32(buffer);
  if (length < 5 || length > kMaxFrame) return Decoded::malformed;
  if (direction == Direction::toHelper && length != kRequestFrameSize - 4)
    return Decoded::malformed;
  if (buffer.size() < 4 + std::size_t{length}) return Decoded::needMore;
  const std::string_view payload = buffer.substr(4, length);
  const auto type = static_cast<Type>(static_cast<std::uint8_t>(payload[0]));
  const std::string_view body = payload.substr(5);
  Message message{type, getU32(payload.substr(1)), std::nullopt};
  switch (type) {
    case Type::fetchSnapshot:
    case Type::uninstall:
      if (direction != Direction::toHelper || !body.empty()) return Decoded::malformed;
      break;
    case Type::snapshotReply:
    case Type::uninstallReply:
      if (direction != Direction::toClient || body.empty()) return Decoded::malformed;
      if (body[0] == 1) {
        message.value = std::string(body.substr(1));
      } else if (body[0] != 0 || body.size() != 1) {
        return Decoded::malformed;
      }
      break;
    case Type::notAdmitted:
      if (direction != Direction::toClient || !body.empty()) return Decoded::malformed;
      break;
    // The cast to Type accepts any byte, so values without an enumerator end here.
    default:
      return Decoded::malformed;
  }
  *out = std::move(message);
  *consumed = 4 + std::size_t{length};
  return Decoded::message;
}

}  // namespace host::wire

}  // namespace sensor_helper
