// ConstantSMC: a simulated AppleSMC serving a key table held as constant data
// (default_machine.h), as SimulatedSMC serves a profile's keys but with
// nothing built at start: a key is found by binary search when the table is
// sorted by code (the compiled-in machine's is), else by a walk. Its one
// "AppleSMC" service answers the 80-byte record through platform/smc_device.h,
// made in place: the class is final, so its key store is called directly.
// When "#KEY" is not listed it is answered as a "ui32" holding the number of
// listed keys, standing at no index. Counts nothing. The table must outlive
// it; one thread at a time, like the real client.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/kernel.h"
#include "platform/sim/default_machine.h"
#include "platform/smc_device.h"

namespace sensor_helper {

namespace sim {

class ConstantSMC final : public platform::Kernel, private platform::SMCKeyStore {
 public:
  explicit ConstantSMC(ConstantMachine machine);

  Service firstMatchingService(std::string_view className) override;
  int openUserClient(Service service, std::uint32_t type, Connection* connection) override;
  void release(Service service) override;
  int callStructMethod(Connection connection, std::uint32_t selector, const void* input,
                       std::size_t inputSize, void* output, std::size_t* outputSize) override;
  void close(Connection connection) override;

 private:
  std::optional<Information> information(std::uint32_t key) override;
  Read read(std::uint32_t key, std::span<std::uint8_t> bytes) override;
  std::optional<std::uint32_t> keyAtIndex(std::uint32_t index) override;

  // The first listing of `code`; null when it is not listed.
  const ConstantKey* find(std::uint32_t code) const;

  ConstantMachine machine_;
  bool sorted_ = false;       // strictly increasing codes: binary search
  bool countListed_ = false;  // "#KEY" is in the table
};

}  // namespace sim

}  // namespace sensor_helper
