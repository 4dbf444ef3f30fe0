// The compiled-in machine served from its constant table answers every call
// exactly as the simulated controller answers the same machine made into a
// profile, sorted or not, "#KEY" listed or not.
#include "platform/sim/constant_smc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/sim/simulated_smc.h"

namespace sensor_helper {

namespace {

SMCParam call(platform::Kernel& kernel, std::uint8_t command, std::uint32_t key,
              std::uint32_t index = 0) {
  platform::Kernel::Connection connection = 0;
  const auto service = kernel.firstMatchingService("AppleSMC");
  EXPECT_EQ(kernel.openUserClient(service, 0, &connection), 0);
  SMCParam request;
  std::memset(&request, 0, sizeof request);
  request.data8 = command;
  request.key = key;
  request.data32 = index;
  SMCParam reply;
  std::memset(&reply, 0, sizeof reply);
  std::size_t size = sizeof reply;
  EXPECT_EQ(kernel.callStructMethod(connection, SMCParam::kSelector, &request, sizeof request,
                                    &reply, &size),
            0);
  kernel.close(connection);
  kernel.release(service);
  return reply;
}

// Every listed key, the index one past the end, "#KEY" and a key not listed,
// through each command and one unknown command.
void expectSameAnswers(platform::Kernel& constant, platform::Kernel& simulated,
                       const sim::ConstantMachine& machine) {
  std::vector<std::uint32_t> codes{0x234b4559 /* #KEY */, 0x5a5a5a5a /* not listed */};
  for (std::uint32_t i = 0; i <= machine.keys.size(); ++i) {
    EXPECT_EQ(call(constant, SMCParam::keyAtIndex, 0, i),
              call(simulated, SMCParam::keyAtIndex, 0, i))
        << "index " << i;
    if (i < machine.keys.size()) codes.push_back(machine.keys[i].code);
  }
  for (const std::uint32_t code : codes) {
    for (const std::uint8_t command : {std::uint8_t{SMCParam::keyInformation},
                                       std::uint8_t{SMCParam::readBytes}, std::uint8_t{7}}) {
      EXPECT_EQ(call(constant, command, code), call(simulated, command, code))
          << "key " << std::hex << code << " command " << std::dec << int{command};
    }
  }
}

TEST(ConstantSMC, TheCompiledInMachineAnswersAsItsProfile) {
  const sim::ConstantMachine machine = sim::defaultMachineKeys();
  ASSERT_GT(machine.keys.size(), 600u);
  sim::ConstantSMC constant(machine);
  sim::SimulatedSMC simulated(sim::makeDefaultMachine());
  expectSameAnswers(constant, simulated, machine);
}

// A table out of order is walked; without "#KEY" the count is answered.
TEST(ConstantSMC, AnUnsortedTableWithoutACountAnswersAsItsProfile) {
  const std::uint8_t bytes[] = {0x2e, 0x80, 0x01, 0x02, 0x03};
  const sim::ConstantKey keys[] = {
      {0x54433050, 0x73703738, 0, 2, 2, 0x80, true},   // TC0P
      {0x42303030, 0x75693820, 2, 1, 1, 0x00, false},  // B000, unreadable
      {0x41414141, 0x75693136, 3, 2, 4, 0x84, true},   // AAAA, padded to 4
  };
  const sim::ConstantMachine machine{keys, bytes};
  sim::ConstantSMC constant(machine);
  sim::MachineProfile profile;
  for (const auto& k : keys) {
    sim::MachineProfile::SMCKey key;
    for (std::size_t i = 0; i < 4; ++i) {
      key.key[i] = static_cast<std::uint8_t>(k.code >> (24 - 8 * i));
      key.type[i] = static_cast<std::uint8_t>(k.type >> (24 - 8 * i));
    }
    key.bytes.assign(bytes + k.firstByte, bytes + k.firstByte + k.byteCount);
    key.size = k.size;
    key.attributes = k.attributes;
    key.readable = k.readable;
    profile.smc.push_back(key);
  }
  sim::SimulatedSMC simulated(profile);
  expectSameAnswers(constant, simulated, machine);
}

}  // namespace

}  // namespace sensor_helper
