// The forwarding kernel hands every call and its arguments to its target and
// gives back what the target gave.
#include "platform/kernel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sensor_helper {

namespace {

// Logs each call as one line of text and answers with fixed values that differ from method to
// method (7, 3, 9, 5), so a result that reaches the test can be traced to the call that gave it.
class RecordingKernel : public platform::Kernel {
 public:
  Service firstMatchingService(std::string_view className) override {
    calls.push_back("match " + std::string(className));
    return 7;
  }
  int openUserClient(Service service, std::uint32_t type, Connection* connection) override {
    calls.push_back("open " + std::to_string(service) + " " + std::to_string(type));
    *connection = 9;
    return 3;
  }
  void release(Service service) override { calls.push_back("release " + std::to_string(service)); }
  int callStructMethod(Connection connection, std::uint32_t selector, const void* input,
                       std::size_t inputSize, void* output, std::size_t* outputSize) override {
    // Reads the input as a C string, so a caller must pass text that ends in a NUL. The size is
    // logged before it is overwritten below, so the log holds the buffer size given on entry.
    calls.push_back("call " + std::to_string(connection) + " " + std::to_string(selector) + " " +
                    static_cast<const char*>(input) + " " + std::to_string(inputSize) + " " +
                    std::to_string(*outputSize));
    static_cast<char*>(output)[0] = 'r';
    *outputSize = 1;
    return 5;
  }
  void close(Connection connection) override {
    calls.push_back("close " + std::to_string(connection));
  }

  std::vector<std::string> calls;
};

// Overrides nothing: everything passes.
class PassingKernel : public platform::KernelWrapper {
 public:
  using KernelWrapper::KernelWrapper;
};

TEST(KernelWrapper, PassesEveryCallThrough) {
  RecordingKernel target;
  PassingKernel kernel(target);
  EXPECT_EQ(&kernel.target(), &target);
  EXPECT_EQ(kernel.firstMatchingService("AppleSMC"), 7u);
  platform::Kernel::Connection connection = 0;
  EXPECT_EQ(kernel.openUserClient(7, 2, &connection), 3);
  // The 9 gets here only if the wrapper hands on the caller's own pointer.
  EXPECT_EQ(connection, 9u);
  char output[4] = {};
  std::size_t outputSize = sizeof output;
  // The input size 3 counts the two letters of "in" and the closing NUL.
  EXPECT_EQ(kernel.callStructMethod(9, 2, "in", 3, output, &outputSize), 5);
  EXPECT_EQ(output[0], 'r');
  EXPECT_EQ(outputSize, 1u);
  kernel.release(7);
  kernel.close(9);
  // Comparing the whole list also checks order and number: a call dropped, repeated or sent to
  // another method changes it.
  EXPECT_EQ(target.calls, (std::vector<std::string>{"match AppleSMC", "open 7 2", "call 9 2 in 3 4",
                                                    "release 7", "close 9"}));
}

}  // namespace

}  // namespace sensor_helper
