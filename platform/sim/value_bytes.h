// ValueBytes: the value bytes of one SMC key of a simulated machine, as a
// machine profile lists them. A short value (nearly every key's: most hold
// one to four bytes) stands inside the object itself, in the room that holds
// the address of a longer one, so that a profile of many keys makes no
// allocation for each and a key's record stays within 32 bytes; a longer
// value is kept whole on the heap. A plain value type: each copy owns its
// bytes; any thread, one at a time per object. Empty is a key listed with no
// bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace sensor_helper {

namespace sim {

class ValueBytes {
 public:
  // The bytes a value holds without an allocation of its own.
  static constexpr std::size_t kInline = 12;

  ValueBytes() = default;
  ValueBytes(std::initializer_list<std::uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
  // From the bytes as a list, so that a vector stands wherever these do.
  ValueBytes(const std::vector<std::uint8_t>& bytes) { assign(bytes.begin(), bytes.end()); }
  ValueBytes(const ValueBytes& other) { assign(other.begin(), other.end()); }
  ValueBytes(ValueBytes&& other) noexcept { take(other); }
  ValueBytes& operator=(const ValueBytes& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  ValueBytes& operator=(ValueBytes&& other) noexcept {
    if (this == &other) return *this;
    release();
    take(other);
    return *this;
  }
  ~ValueBytes() { release(); }

  // The bytes of [first, last), which may be this value's own: copied into a
  // value of their own first.
  template <typename Iterator>
  void assign(Iterator first, Iterator last) {
    ValueBytes copy;
    std::copy(first, last, copy.overwrite(static_cast<std::size_t>(std::distance(first, last))));
    *this = std::move(copy);
  }

  // Room for `size` bytes, its old bytes no longer kept, to be written by
  // the caller in full. Longer bytes are allocated before anything changes,
  // so a failed allocation leaves the value as it was.
  std::uint8_t* overwrite(std::size_t size) {
    if (size <= kInline) {
      release();
      size_ = static_cast<std::uint32_t>(size);
      return room_.data();
    }
    auto* bytes = new std::uint8_t[size];
    release();
    size_ = static_cast<std::uint32_t>(size);
    std::memcpy(room_.data(), &bytes, sizeof bytes);
    return bytes;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* data() { return size_ > kInline ? heap() : room_.data(); }
  const std::uint8_t* data() const { return size_ > kInline ? heap() : room_.data(); }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + size_; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t& operator[](std::size_t i) { return data()[i]; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }

  // The same bytes as a list.
  std::vector<std::uint8_t> toVector() const { return {begin(), end()}; }

  friend bool operator==(const ValueBytes& a, const ValueBytes& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const ValueBytes& a, const std::vector<std::uint8_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // The bytes on the heap, when there are more than kInline: their address
  // stands at the start of room_.
  std::uint8_t* heap() const {
    std::uint8_t* bytes;
    std::memcpy(&bytes, room_.data(), sizeof bytes);
    return bytes;
  }
  // Frees the bytes on the heap, if any, leaving the value empty.
  void release() {
    if (size_ > kInline) delete[] heap();
    size_ = 0;
  }
  // Takes what `other` holds, which is left empty; this value holds nothing
  // on the heap.
  void take(ValueBytes& other) {
    size_ = other.size_;
    room_ = other.room_;
    other.size_ = 0;
  }

  static_assert(kInline >= sizeof(std::uint8_t*), "room for the address of longer bytes");

  std::uint32_t size_ = 0;  // a key's value is far shorter than 4 GiB
  // The bytes, up to kInline; beyond, the address of those on the heap.
  std::array<std::uint8_t, kInline> room_{};
};

}  // namespace sim

}  // namespace sensor_helper
