// The simulated AppleSMC: a kernel whose one "AppleSMC" service answers the
// 80-byte record through selector 2 from a machine profile, as the controller
// would: command 9 (key information), 5 (read value bytes), 8 (key at index).
//
// An unknown key, an unreadable key, an index past the end or another command
// gives a non-zero `result`; a wrong selector or record size a non-zero return
// code. When "#KEY" is not listed, it is answered as a "ui32" holding the
// number of listed keys, standing at no index. Every call is counted by command
// and by key. The record is answered in place (platform/smc_device.h): the
// class is final, so its key store is called directly. One thread at a time,
// like the real client.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel.h"
#include "platform/sim/machine_motion.h"
#include "platform/sim/machine_profile.h"
#include "platform/smc_device.h"
#include "platform/smc_param.h"

namespace sensor_helper {

namespace sim {

class SimulatedSMC final : public platform::Kernel, private platform::SMCKeyStore {
 public:
  // Serves a copy of the profile's keys.
  explicit SimulatedSMC(const MachineProfile& profile);
  // Serves `keys` (a profile's "smc" list), taken over without a copy.
  explicit SimulatedSMC(std::vector<MachineProfile::SMCKey> keys);

  Service firstMatchingService(std::string_view className) override;
  int openUserClient(Service service, std::uint32_t type, Connection* connection) override;
  void release(Service service) override;
  int callStructMethod(Connection connection, std::uint32_t selector, const void* input,
                       std::size_t inputSize, void* output, std::size_t* outputSize) override;
  void close(Connection connection) override;

  // Replaces the value bytes of a listed key (a reading that changes).
  void setBytes(std::string_view key, const std::vector<std::uint8_t>& bytes);

  // From now on the keys `description` names read as their motion has them
  // at its current step (machine_motion.h); false, with a message, when the
  // description does not fit these keys. The motion, to start its clock:
  // absent until then.
  bool move(const MotionDescription& description, std::string* error);
  MachineMotion* motion() { return motion_ ? &*motion_ : nullptr; }

  std::uint64_t calls(std::uint8_t command) const;
  std::uint64_t calls(std::uint8_t command, std::string_view key) const;
  std::uint64_t totalCalls() const;
  void resetCounts();
  int openConnections() const { return openConnections_; }
  int heldServices() const { return heldServices_; }

 private:
  using Key = MachineProfile::SMCKey;

  // The key store the record's commands read (platform/smc_device.h).
  std::optional<Information> information(std::uint32_t key) override;
  Read read(std::uint32_t key, std::span<std::uint8_t> bytes) override;
  std::optional<std::uint32_t> keyAtIndex(std::uint32_t index) override;
  void observe(const SMCParam& request) override;

  // The calls of the two commands that name a key, for one listed key.
  struct KeyCalls {
    std::uint64_t information;
    std::uint64_t read;
  };
  struct FreeCalls {
    void operator()(KeyCalls* calls) const;
  };
  // One zeroed KeyCalls per listed key, whose memory is touched only where a
  // key is called (a machine of many keys pays for the few it reads).
  using CallTable = std::unique_ptr<KeyCalls[], FreeCalls>;
  static CallTable makeCallTable(std::size_t count);

  // The slot of byCode_ where the search for `code` starts.
  std::size_t slotOf(std::uint32_t code) const;
  // The index of the first listing of `code`; absent when it is not listed.
  std::optional<std::uint32_t> indexOf(std::uint32_t code) const;
  const Key* find(std::optional<std::uint32_t> index, std::uint32_t code) const;
  void count(std::uint8_t command, std::uint32_t code, std::optional<std::uint32_t> index);

  std::vector<Key> keys_;  // index order
  // An open-addressed table of the first listing of each code, by the code's
  // hash: index + 1 (the code is the listed key's), 0 for a free slot. Its
  // size is a power of two, at least a quarter larger than keys_.
  std::vector<std::uint32_t> byCode_;
  // What slotOf shifts a code's product by: 64 less the bits of byCode_'s
  // size, or 63 for a table of one slot.
  int slotShift_ = 63;
  Key countKey_;  // "#KEY" when not listed
  std::array<std::uint64_t, 256> callsByCommand_{};
  CallTable callsByIndex_;  // commands keyInformation and readBytes of listed keys
  // Every other (command, code) but keyAtIndex: unlisted codes and unknown
  // commands, which no client sends often.
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::uint64_t> otherCallsByKey_;
  std::uint64_t totalCalls_ = 0;
  std::optional<MachineMotion> motion_;
  int openConnections_ = 0;
  int heldServices_ = 0;
};

// Wraps a kernel and fails chosen calls: the service lookup, the open, or any
// struct-method call the rule picks (by a non-zero return code or result byte).
class FaultyKernel : public platform::KernelWrapper {
 public:
  enum class Fault { none, returnCode, resultByte };
  using Rule = std::function<Fault(const SMCParam& request)>;

  using KernelWrapper::KernelWrapper;

  void failMatching(bool fail) { failMatching_ = fail; }
  void failOpen(bool fail) { failOpen_ = fail; }
  void setRule(Rule rule) { rule_ = std::move(rule); }

  Service firstMatchingService(std::string_view className) override;
  int openUserClient(Service service, std::uint32_t type, Connection* connection) override;
  int callStructMethod(Connection connection, std::uint32_t selector, const void* input,
                       std::size_t inputSize, void* output, std::size_t* outputSize) override;

 private:
  bool failMatching_ = false;
  bool failOpen_ = false;
  Rule rule_;
};

}  // namespace sim

}  // namespace sensor_helper
