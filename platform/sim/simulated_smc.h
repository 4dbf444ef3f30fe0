// The simulated AppleSMC: a kernel whose one "AppleSMC" service answers the
// 80-byte record through selector 2 from a machine profile, as the controller
// would: command 9 (key information), 5 (read value bytes), 8 (key at index).
//
// An unknown key, an unreadable key, an index past the end or another command
// gives a non-zero `result`; a wrong selector or record size a non-zero return
// code. When "#KEY" is not listed, it is answered as a "ui32" holding the
// number of listed keys, standing at no index. Every call is counted by command
// and by key. One thread at a time, like the real client.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel.h"
#include "platform/sim/machine_profile.h"
#include "platform/smc_param.h"

namespace sim {

class SimulatedSMC : public platform::Kernel {
 public:
  explicit SimulatedSMC(const MachineProfile& profile);

  Service firstMatchingService(std::string_view className) override;
  int openUserClient(Service service, std::uint32_t type, Connection* connection) override;
  void release(Service service) override;
  int callStructMethod(Connection connection, std::uint32_t selector, const void* input,
                       std::size_t inputSize, void* output, std::size_t* outputSize) override;
  void close(Connection connection) override;

  // Replaces the value bytes of a listed key (a reading that changes).
  void setBytes(std::string_view key, std::vector<std::uint8_t> bytes);

  std::uint64_t calls(std::uint8_t command) const;
  std::uint64_t calls(std::uint8_t command, std::string_view key) const;
  std::uint64_t totalCalls() const;
  void resetCounts();
  int openConnections() const { return openConnections_; }
  int heldServices() const { return heldServices_; }

 private:
  struct Key {
    std::uint32_t code = 0;
    std::uint32_t type = 0;
    std::array<std::uint8_t, 32> bytes{};  // what a read carries: the first 32, zero-padded
    std::uint32_t size = 0;
    std::uint8_t attributes = 0;
    bool readable = true;
  };

  const Key* find(std::uint32_t code) const;
  // The index of the first listing of `code`; absent when it is not listed.
  std::optional<std::size_t> indexOf(std::uint32_t code) const;

  std::vector<Key> keys_;  // index order
  // (code, index) sorted by code, the first listing of a code only.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> byCode_;
  Key countKey_;  // "#KEY" when not listed
  std::map<std::uint8_t, std::uint64_t> callsByCommand_;
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::uint64_t> callsByKey_;
  std::uint64_t totalCalls_ = 0;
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
