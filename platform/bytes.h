// Byte order and hex: the one place that turns bytes into numbers and text
// and back. Pure functions, header-only, callable from anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sensor_helper {

namespace platform {

// The number whose bytes, most significant first, are `bytes` (at most 8 of
// them; none is 0). A four-character code such as "TC0P" reads this way.
constexpr std::uint64_t bigEndian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

// The same, least significant first.
constexpr std::uint64_t littleEndian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

// The four-character code of a text of exactly four bytes, first byte most
// significant; absent for any other length.
constexpr std::optional<std::uint32_t> fourCharCode(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  std::uint32_t code = 0;
  for (const char c : text) code = (code << 8) | static_cast<std::uint8_t>(c);
  return code;
}

// The value of one hex digit (either case); absent for anything else.
constexpr std::optional<std::uint8_t> hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// The bytes a hex text spells, two digits a byte; absent for an odd length or
// a character that is not a hex digit.
inline std::optional<std::vector<std::uint8_t>> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto high = hexDigit(hex[2 * i]);
    const auto low = hexDigit(hex[2 * i + 1]);
    if (!high || !low) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return bytes;
}

// Lowercase hex, two digits a byte.
inline std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * bytes.size(), '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return text;
}

}  // namespace platform

}  // namespace sensor_helper
