// SMC: the client of the System Management Controller. It opens one user-client
// connection at construction and keeps it until it is destroyed.
//
// `value(key)` gives a four-character key's current value, decoded by the key's
// data type; `allKeys()` lists every key the controller names, in index order
// (`allKeys(prefix)` only those that start with `prefix`, keeping no others).
// Absent means: the key is unknown, a call failed, the value was too short, or
// its type is not one we decode; callers cannot tell which.
//
// Not thread-safe and takes no lock: one thread at a time (the sensors queue,
// or the main thread in print mode). The kernel must outlive the client.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kernel.h"
#include "platform/smc_param.h"

namespace sensor_helper {

class SMC {
 public:
  using KeyInfo = SMCParam::KeyInfo;

  // The bytes of one read, held in place (at most a record's 32).
  struct Bytes {
    std::array<std::uint8_t, sizeof(SMCParam::bytes)> data{};
    std::size_t count = 0;

    std::size_t size() const { return count; }
    std::span<const std::uint8_t> view() const { return {data.data(), count}; }
  };

  // Opens the "AppleSMC" user client; nothing when there is no such service or
  // the open fails.
  static std::unique_ptr<SMC> open(platform::Kernel& kernel);

  ~SMC();
  SMC(const SMC&) = delete;
  SMC& operator=(const SMC&) = delete;

  std::optional<double> value(std::string_view key);
  std::vector<std::string> allKeys(std::string_view prefix = {});

  // The key code of a four-byte key or type text, first byte most significant.
  static std::optional<std::uint32_t> keyCode(std::string_view key);
  static std::optional<double> decode(std::span<const std::uint8_t> bytes, std::uint32_t type);

 private:
  friend class SMCTestPeer;

  SMC(platform::Kernel& kernel, platform::Kernel::Connection connection);

  // The building blocks of value() and allKeys().
  std::optional<KeyInfo> keyInfo(std::uint32_t code);
  std::optional<Bytes> read(std::uint32_t code, const KeyInfo& info);
  // One struct-method call; false when the call or the controller failed.
  // `reply` is zeroed first, whatever the backend writes.
  bool call(const SMCParam& request, SMCParam& reply);

  // The room the key information cache takes at its first entry (a
  // snapshot reads some thirty keys), and the room a prefixed key walk starts
  // with.
  static constexpr std::size_t kKeyInfoCacheRoom = 32;
  static constexpr std::uint32_t kPrefixedKeysRoom = 48;

  platform::Kernel& kernel_;
  platform::Kernel::Connection connection_;
  // The key information of every key read so far, sorted by key code: a
  // controller is asked once per key, and a snapshot's few keys are found by
  // binary search with no allocation per key.
  std::vector<std::pair<std::uint32_t, KeyInfo>> keyInfoCache_;
};

}  // namespace sensor_helper
