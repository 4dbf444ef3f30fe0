// Readings that move: how a simulated machine's SMC readings change over time
// (doc/machine_profile.md, "motion"). A load follows a recorded series, one
// level from 0 (idle) to 1 (busy) a step, repeated; each moving key approaches
// the level its load sets (or the key it follows: a fan after a temperature)
// with a lag, as a first-order system does:
//
//   target = idle + drive * (busy - idle)
//   value += (target - value) * (1 - exp(-stepSeconds / lagSeconds))
//
// where drive is the load, or the followed key's place between its own idle
// and busy levels. At step 0 every key holds the profile's own bytes.
//
// Steps are counted by the dispatch clock: start() has the dispatch's main
// queue count one every stepSeconds (on the virtual clock in tests, so what a
// test sees is determined by the time it advances; a process that never
// serves its main queue, as print mode, stays at step 0). The count is the
// only thing shared between threads (an atomic); the values are worked out by
// the one thread at a time that reads the controller, up to the count it sees.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"

namespace sensor_helper {

namespace sim {

using Bytes = std::vector<std::uint8_t>;

// The motion as a profile describes it.
struct MotionDescription {
  struct Reading {
    std::string key;  // an SMC key of the profile, of type sp78, fpe2, flt, ui8, ui16 or ui32
    double idle = 0;
    double busy = 0;
    double lagSeconds = 1;
    std::string follows;  // an earlier reading's key; empty: the load drives it

    friend bool operator==(const Reading&, const Reading&) = default;
  };

  double stepSeconds = 1;
  std::vector<double> load;  // 0 to 1, one a step, repeated; never empty
  std::vector<Reading> readings;

  friend bool operator==(const MotionDescription&, const MotionDescription&) = default;
};

class MachineMotion {
 public:
  // A key the motion moves: its index among the controller's keys and type.
  struct KeyRef {
    std::string key;
    std::uint32_t index = 0;
    std::uint32_t type = 0;  // four-character code
    Bytes initial;           // the profile's bytes
  };

  // The motion of `description` over keys found by `find` (a key's index,
  // type and bytes; absent when the controller does not list it). Absent,
  // with a message naming the reading, when a reading's key is not listed or
  // not of a type that moves, a reading follows one that does not come
  // before it, or a number is out of range.
  template <typename Find>
  static std::optional<MachineMotion> make(const MotionDescription& description, Find find,
                                           std::string* error);

  // Counts steps on the main queue of `dispatch` from now on, for as long as
  // the dispatch runs its blocks (the count is shared with them). Call once.
  void start(platform::Dispatch& dispatch);

  // The bytes of the key at `index` at the current step; absent when the key
  // does not move. One thread at a time.
  std::optional<Bytes> bytesOf(std::uint32_t index);

  // The step count the clock has reached.
  std::uint64_t steps() const { return steps_->load(std::memory_order_relaxed); }

 private:
  struct Moving {
    KeyRef ref;
    double idle, busy, factor;
    std::optional<std::size_t> follows;  // index into moving_
    double value;
  };

  static std::optional<MachineMotion> build(const MotionDescription& description,
                                            std::vector<std::optional<KeyRef>> refs,
                                            std::string* error);
  void advanceTo(std::uint64_t step);

  double stepSeconds_ = 1;
  std::vector<double> load_;
  std::vector<Moving> moving_;
  std::uint64_t step_ = 0;  // the step the values are at
  std::shared_ptr<std::atomic<std::uint64_t>> steps_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The value bytes `value` takes in an SMC type (the controller's encodings:
// sp78, fpe2, flt, ui8, ui16, ui32), and the value bytes hold; absent for
// other types or too few bytes.
std::optional<Bytes> encodeSMCValue(double value, std::uint32_t type);
std::optional<double> decodeSMCValue(const Bytes& bytes, std::uint32_t type);

template <typename Find>
std::optional<MachineMotion> MachineMotion::make(const MotionDescription& description, Find find,
                                                 std::string* error) {
  std::vector<std::optional<KeyRef>> refs;
  for (const auto& reading : description.readings) refs.push_back(find(reading.key));
  return build(description, std::move(refs), error);
}

}  // namespace sim

}  // namespace sensor_helper
