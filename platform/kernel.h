// The kernel services the SMC client needs: find a service by class name, open
// a user client on it, call its struct method, close. Our own types only.
//
// Handles are plain numbers; 0 is never a valid service. Return codes follow the
// platform's convention: 0 is success, anything else a failure. Calls may come
// from any one thread at a time; implementations take no other guarantee.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sensor_helper {

namespace platform {

class Kernel {
 public:
  using Service = std::uint32_t;
  using Connection = std::uint32_t;

  virtual ~Kernel() = default;

  // The first service whose class matches `className`; 0 when there is none.
  virtual Service firstMatchingService(std::string_view className) = 0;

  // Opens a user client of `type` for the calling task; stores the handle.
  virtual int openUserClient(Service service, std::uint32_t type, Connection* connection) = 0;

  // Lets go of a service object obtained from firstMatchingService.
  virtual void release(Service service) = 0;

  // Calls struct method `selector` with a request record; writes the reply
  // record and its size. `*outputSize` holds the buffer's size on entry.
  virtual int callStructMethod(Connection connection, std::uint32_t selector, const void* input,
                               std::size_t inputSize, void* output, std::size_t* outputSize) = 0;

  virtual void close(Connection connection) = 0;
};

// A kernel that passes every call to another one, which must outlive it. A
// kernel that changes a few calls (adds faults, keeps time) derives from it
// and overrides only those.
class KernelWrapper : public Kernel {
 public:
  explicit KernelWrapper(Kernel& target) : target_(target) {}

  // The kernel the calls pass to.
  Kernel& target() const { return target_; }

  Service firstMatchingService(std::string_view className) override {
    return target_.firstMatchingService(className);
  }
  int openUserClient(Service service, std::uint32_t type, Connection* connection) override {
    return target_.openUserClient(service, type, connection);
  }
  void release(Service service) override { target_.release(service); }
  int callStructMethod(Connection connection, std::uint32_t selector, const void* input,
                       std::size_t inputSize, void* output, std::size_t* outputSize) override {
    return target_.callStructMethod(connection, selector, input, inputSize, output, outputSize);
  }
  void close(Connection connection) override { target_.close(connection); }

 private:
  Kernel& target_;
};

}  // namespace platform

}  // namespace sensor_helper
