// SHA-256 (FIPS 180-4), for the signing registry's executable digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

class SHA256 {
 public:
  SHA256();
  void update(const void* data, std::size_t size);
  std::array<std::uint8_t, 32> finish();

  static std::string hex(const std::array<std::uint8_t, 32>& digest);

 private:
  void block(const std::uint8_t* data);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;
};

// The hex digest of everything readable from `fd` (from its current offset),
// or nothing on a read error.
std::optional<std::string> sha256OfDescriptor(int fd);

}  // namespace host
