// Descriptor: owns one file descriptor and closes it when it goes. Moves, never
// copies. Absent is -1 (an open that failed; valid() false). Any thread that
// owns it may use it; it is not shared between threads without the owner's own
// ordering.
#pragma once

#include <unistd.h>

#include <utility>

namespace sensor_helper {

namespace host {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

  // Closes the one it holds, if any, and holds `fd` instead; true when there
  // was none or its close succeeded.
  bool reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    return old < 0 || ::close(old) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace host

}  // namespace sensor_helper
