/*
 * Checks the codec from both ends: encoded messages must decode to equal ones, one frame is
 * compared byte for byte, and cut or hand-built frames must give needMore or malformed. decodeAll
 * expects a decoded frame to use up its whole input, so the back-to-back case calls decode itself.
 */
#include "platform/linux/ipc/wire_format.h"

#include <gtest/gtest.h>

namespace sensor_helper {

namespace {

using namespace host::wire;

// `out`, when given, is overwritten on every outcome; without a decoded message it receives a
// default Message.
Decoded decodeAll(const std::string& bytes, Direction direction, Message* out = nullptr) {
  Message message;
  std::size_t consumed = 0;
  auto result = decode(bytes, direction, &message, &consumed);
  if (out) *out = message;
  if (result == Decoded::message) {
    EXPECT_EQ(consumed, bytes.size());
  }
  return result;
}

TEST(WireFormat, RoundTripsEveryMessage) {
  const std::pair<Message, Direction> cases[] = {
      {{Type::fetchSnapshot, 1, std::nullopt}, Direction::toHelper},
      {{Type::uninstall, 0xfffffffe, std::nullopt}, Direction::toHelper},
      {{Type::snapshotReply, 7, std::string("{\"a\":1}")}, Direction::toClient},
      {{Type::snapshotReply, 7, std::nullopt}, Direction::toClient},
      {{Type::uninstallReply, 9, std::string("")}, Direction::toClient},
      {{Type::uninstallReply, 9, std::nullopt}, Direction::toClient},
  };
  for (const auto& [message, direction] : cases) {
    Message decoded;
    EXPECT_EQ(decodeAll(encode(message), direction, &decoded), Decoded::message);
    EXPECT_EQ(decoded, message);
  }
  // A round trip would still pass if both sides shared a wrong byte order, so the bytes are pinned
  // here. The explicit size 9 keeps the leading NUL from ending the string.
  EXPECT_EQ(encode({Type::fetchSnapshot, 0x01020304, std::nullopt}),
            std::string("\0\0\0\5\1\1\2\3\4", 9));
}

TEST(WireFormat, PartialFramesNeedMore) {
  const std::string frame = encode({Type::snapshotReply, 3, std::string("abc")});
  // The frame is 13 bytes (4 length, 5 type and id, 1 presence, 3 text), so n runs from 0 to 12.
  for (std::size_t n = 0; n < frame.size(); ++n) {
    EXPECT_EQ(decodeAll(frame.substr(0, n), Direction::toClient), Decoded::needMore) << n;
  }
  // Two frames back to back: the first is consumed alone.
  Message message;
  std::size_t consumed = 0;
  EXPECT_EQ(decode(frame + frame, Direction::toClient, &message, &consumed), Decoded::message);
  EXPECT_EQ(consumed, frame.size());
}

TEST(WireFormat, MalformedFrames) {
  // Writes the length as given, whatever the payload's size, so the two can disagree.
  auto raw = [](std::uint32_t length, const std::string& payload) {
    std::string frame;
    for (int s = 24; s >= 0; s -= 8) frame += static_cast<char>((length >> s) & 0xff);
    return frame + payload;
  };
  // The last two carry a presence byte of 2, and one of 0 with data after it.
  const std::pair<std::string, Direction> cases[] = {
      {raw(0, ""), Direction::toHelper},
      {raw(4, std::string("\1\0\0\0", 4)), Direction::toHelper},
      {raw(kMaxFrame + 1, ""), Direction::toHelper},  // seen before the body arrives
      {raw(0xffffffff, ""), Direction::toHelper},
      {raw(5, std::string("\x7f\0\0\0\1", 5)), Direction::toHelper},  // unknown type
      {raw(6, std::string("\1\0\0\0\1x", 6)), Direction::toHelper},   // a request with a body
      {encode({Type::snapshotReply, 1, std::nullopt}), Direction::toHelper},  // wrong direction
      {encode({Type::fetchSnapshot, 1, std::nullopt}), Direction::toClient},
      {raw(5, std::string("\x81\0\0\0\1", 5)), Direction::toClient},  // reply without presence
      {raw(7, std::string("\x81\0\0\0\1\2x", 7)), Direction::toClient},
      {raw(7, std::string("\x82\0\0\0\1\0x", 7)), Direction::toClient},
  };
  for (const auto& [bytes, direction] : cases) {
    EXPECT_EQ(decodeAll(bytes, direction), Decoded::malformed);
  }
}

}  // namespace

}  // namespace sensor_helper
