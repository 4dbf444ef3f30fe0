/*
 * Walks the text once from left to right and copies or escapes one unit at a time. Bytes below
 * 0x80 are settled by a switch; anything higher goes through a strict UTF-8 decoder, whose answer
 * decides between copying, a code point escape and a single byte escape. No state outlives a call.
 */
#include "client/text_escape.h"

#include <cstdio>

namespace sensor_helper {

namespace {

std::string hexEscape(const char* pattern, unsigned value) {
  char buffer[12];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

// The length of the valid UTF-8 sequence at text[at], or 0 when there is none
// (overlong forms, surrogates and values past U+10FFFF are not valid).
std::size_t sequenceLength(std::string_view text, std::size_t at, unsigned* codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(at);
  std::size_t length = 0;
  unsigned value = 0, minimum = 0;
  // C0 and C1 are left out because they could only begin overlong forms. For C2 9B the lead gives
  // 2, and 2 << 6 | 0x1B makes 0x9B.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned next = byte(at + i);
    if ((next & 0xC0u) != 0x80u) return 0;
    value = (value << 6) | (next & 0x3Fu);
  }
  // ED A0 80 decodes to 0xD800 and is refused here, though its bytes have the right shape.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      switch (byte) {
        case '\\':
          shown += "\\\\";
          break;
        case '\n':
          shown += "\\n";
          break;
        case '\t':
          shown += "\\t";
          break;
        case '\r':
          shown += "\\r";
          break;
        case 0x1B:
          shown += "\\e";
          break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            shown += hexEscape("\\x%02x", byte);
          } else {
            shown += static_cast<char>(byte);
          }
      }
      ++at;
      continue;
    }
    unsigned codePoint = 0;
    const std::size_t length = sequenceLength(text, at, &codePoint);
    if (length == 0) {
      shown += hexEscape("\\x%02x", byte);
      // Only one byte is consumed, so the next is judged afresh: E2 82 at the end becomes two
      // escapes.
      ++at;
    } else if (codePoint <= 0x9F) {
      shown += hexEscape("\\u%04x", codePoint);
      at += length;
    } else {
      shown.append(text.substr(at, length));
      at += length;
    }
  }
  return shown;
}

}  // namespace sensor_helper
