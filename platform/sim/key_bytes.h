// KeyBytes: the value bytes of one SMC key in a machine profile, any number of
// them. Up to kInlineCapacity bytes (nearly every key a controller lists:
// counts, temperatures, fan speeds, flags) are held in the record itself, so a
// profile of many keys makes no allocation per key; longer values own a heap
// block. Copies and moves like a value; equal
// when the bytes are. Pure data: any thread, one writer at a time. Empty means
// the profile gave no bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes.h"

namespace sim {

class KeyBytes {
 public:
  static constexpr std::size_t kInlineCapacity = 8;

  using value_type = std::uint8_t;
  using iterator = const std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  KeyBytes() noexcept {}
  explicit KeyBytes(std::span<const std::uint8_t> bytes) {
    const std::size_t count = std::min(bytes.size(), kMaxSize);
    std::copy_n(bytes.data(), count, storage(count));
  }
  KeyBytes(std::initializer_list<std::uint8_t> bytes)
      : KeyBytes(std::span(bytes.begin(), bytes.size())) {}
  KeyBytes(const std::vector<std::uint8_t>& bytes) : KeyBytes(std::span(bytes)) {}

  KeyBytes(const KeyBytes& other) : KeyBytes(other.span()) {}
  KeyBytes(KeyBytes&& other) noexcept { take(other); }
  KeyBytes& operator=(const KeyBytes& other) {
    if (this != &other) {
      KeyBytes copy(other);
      release();
      take(copy);
    }
    return *this;
  }
  KeyBytes& operator=(KeyBytes&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~KeyBytes() { release(); }

  // The bytes a hex text spells, two digits a byte; absent for an odd length
  // or a character that is not a hex digit.
  static std::optional<KeyBytes> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0 || hex.size() / 2 > kMaxSize) return std::nullopt;
    KeyBytes bytes;
    std::uint8_t* out = bytes.storage(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size_; ++i) {
      const auto high = platform::hexDigit(hex[2 * i]);
      const auto low = platform::hexDigit(hex[2 * i + 1]);
      if (!high || !low) return std::nullopt;
      out[i] = static_cast<std::uint8_t>(*high << 4 | *low);
    }
    return bytes;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* data() const { return onHeap() ? storage_.heap : storage_.inPlace.data(); }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }

  friend bool operator==(const KeyBytes& a, const KeyBytes& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  // The most bytes one value holds: its count is kept in 32 bits (a profile
  // file is far smaller).
  static constexpr std::size_t kMaxSize = std::numeric_limits<std::uint32_t>::max();

  bool onHeap() const { return size_ > kInlineCapacity; }

  // Room for `count` bytes, to be written; any earlier bytes are gone.
  std::uint8_t* storage(std::size_t count) {
    release();
    size_ = static_cast<std::uint32_t>(count);
    if (!onHeap()) return storage_.inPlace.data();
    storage_.heap = new std::uint8_t[count];
    return storage_.heap;
  }

  void release() {
    if (onHeap()) delete[] storage_.heap;
    size_ = 0;
    storage_.inPlace = {};
  }

  // Takes what `other` holds, leaving it empty.
  void take(KeyBytes& other) {
    size_ = other.size_;
    if (other.onHeap()) {
      storage_.heap = other.storage_.heap;
    } else {
      storage_.inPlace = other.storage_.inPlace;
    }
    other.size_ = 0;
    other.storage_.inPlace = {};
  }

  // The bytes in place while there are at most kInlineCapacity of them, else
  // the heap block that holds them.
  union Storage {
    std::array<std::uint8_t, kInlineCapacity> inPlace{};
    std::uint8_t* heap;
  };

  std::uint32_t size_ = 0;
  Storage storage_;
};

}  // namespace sim
