/*
 * Works a described motion out into SMC value bytes. build() checks the description against the
 * keys found for it and fills moving_ in the description's order; start() puts a repeating block
 * on the main queue that raises the shared step count; bytesOf() replays the steps passed since
 * the last read and encodes the result. Since values move by whole steps, they depend on the count
 * and not on how often they are read.
 */
#include "platform/sim/machine_motion.h"

#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>

#include "platform/bytes.h"
#include "platform/smc_data_type.h"

namespace sensor_helper {

namespace sim {

namespace {

using platform::SMCDataType;

// The longest lag a reading may have: a day.
constexpr double kLongestLag = 86400;

// Most significant byte first whatever the host's order; bits above `count` bytes are dropped.
Bytes bigEndianBytes(std::uint64_t value, std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = count; i > 0; --i, value >>= 8) bytes[i - 1] = value & 0xFF;
  return bytes;
}

// `value`, finite and within the range of std::int64_t, rounded to the
// nearest whole number, halves away from zero (as std::llround). Worked out
// here so that the helper needs nothing of the math library at start: the
// difference to the value's truncation is exact, with a magnitude below 1.
std::int64_t rounded(double value) {
  // 2.5 leaves a rest of 0.5 and gives 3; -1.5 gives -2. Adding 0.5 and truncating would turn
  // 0.49999999999999994 into 1, because that sum itself rounds up.
  const auto whole = static_cast<std::int64_t>(value);
  const double rest = value - static_cast<double>(whole);
  if (rest >= 0.5) return whole + 1;
  if (rest <= -0.5) return whole - 1;
  return whole;
}

// `value` rounded and held within [low, high].
std::uint64_t clampedWhole(double value, double low, double high) {
  // Clamping comes first so that the conversion to std::int64_t stays in range; `low` must not be
  // negative, as the result is unsigned.
  return static_cast<std::uint64_t>(rounded(std::clamp(value, low, high)));
}

// The math library's exponential, for the lags of a described motion: taken
// from the process when the library is already in it, else loaded on the
// first motion built (and never unloaded), so that a helper that moves no
// reading neither maps nor relocates the library when it starts. Absent
// when the library cannot be loaded. Any thread.
using Exponential = double (*)(double);

Exponential exponential() {
  // Looked up once; a failure is kept too, so later calls return null without trying again.
  static const Exponential function = []() -> Exponential {
    void* symbol = ::dlsym(RTLD_DEFAULT, "exp");
    if (symbol == nullptr) {
      void* library = ::dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
      if (library != nullptr) symbol = ::dlsym(library, "exp");
    }
    return symbol != nullptr ? std::bit_cast<Exponential>(symbol) : nullptr;
  }();
  return function;
}

bool fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

}  // namespace

// NaN and infinities are refused before any conversion to a whole number. Finite values outside a
// fixed-point or whole-number type's range are held at its nearer end.
std::optional<Bytes> encodeSMCValue(double value, std::uint32_t type) {
  if (!std::isfinite(value)) return std::nullopt;
  switch (type) {
    case SMCDataType::kSP78: {
      // A signed count of 1/256ths: 46.5 * 256 is 11904, or 0x2e80; -0.5 gives -128, whose low 16
      // bits are 0xff80.
      const auto whole = rounded(std::clamp(value * 256, -32768.0, 32767.0));
      return bigEndianBytes(static_cast<std::uint16_t>(whole), 2);
    }
    case SMCDataType::kFPE2:
      // An unsigned count of quarters: 1200 gives 4800, or 0x12c0.
      return bigEndianBytes(clampedWhole(value * 4, 0, 65535), 2);
    case SMCDataType::kFLT: {
      // Least significant byte first, unlike the other types: 4.5 is 0x40900000 and is stored as
      // 00 00 90 40.
      const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
      return Bytes{static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                   static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
    }
    case SMCDataType::kUI8:
      return bigEndianBytes(clampedWhole(value, 0, 255), 1);
    case SMCDataType::kUI16:
      return bigEndianBytes(clampedWhole(value, 0, 65535), 2);
    case SMCDataType::kUI32:
      return bigEndianBytes(clampedWhole(value, 0, 4294967295.0), 4);
    default:
      return std::nullopt;
  }
}

std::optional<double> decodeSMCValue(const Bytes& bytes, std::uint32_t type) {
  const std::span<const std::uint8_t> all(bytes);
  // Takes the leading n bytes and ignores any after them; only flt insists on its exact length.
  const auto first = [&](std::size_t n) -> std::optional<std::uint64_t> {
    if (all.size() < n) return std::nullopt;
    return platform::bigEndian(all.first(n));
  };
  switch (type) {
    case SMCDataType::kSP78:
      // The narrowing to 16 signed bits brings the sign back: 0xff80 becomes -128, and so -0.5.
      if (auto v = first(2)) return static_cast<std::int16_t>(*v) / 256.0;
      return std::nullopt;
    case SMCDataType::kFPE2:
      if (auto v = first(2)) return static_cast<double>(*v) / 4;
      return std::nullopt;
    case SMCDataType::kFLT:
      if (all.size() != 4) return std::nullopt;
      return static_cast<double>(
          std::bit_cast<float>(static_cast<std::uint32_t>(platform::littleEndian(all))));
    case SMCDataType::kUI8:
      if (auto v = first(1)) return static_cast<double>(*v);
      return std::nullopt;
    case SMCDataType::kUI16:
      if (auto v = first(2)) return static_cast<double>(*v);
      return std::nullopt;
    case SMCDataType::kUI32:
      if (auto v = first(4)) return static_cast<double>(*v);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<MachineMotion> MachineMotion::build(const MotionDescription& description,
                                                  std::vector<std::optional<KeyRef>> refs,
                                                  std::string* error) {
  const auto bad = [&](const std::string& message) -> std::optional<MachineMotion> {
    fail(error, "motion: " + message);
    return std::nullopt;
  };
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(description.stepSeconds >= 0.01 && description.stepSeconds <= 3600)) {
    return bad("\"stepSeconds\" must be from 0.01 to 3600");
  }
  if (description.load.empty()) return bad("\"load\" needs at least one level");
  for (double level : description.load) {
    if (!(level >= 0 && level <= 1)) return bad("\"load\" levels must be from 0 to 1");
  }
  const Exponential exponentialOf = exponential();
  if (exponentialOf == nullptr) return bad("the math library, for the lags, cannot be loaded");
  MachineMotion motion;
  motion.stepSeconds_ = description.stepSeconds;
  motion.load_ = description.load;
  for (std::size_t i = 0; i < description.readings.size(); ++i) {
    const auto& reading = description.readings[i];
    const std::string where = "readings[" + std::to_string(i) + "] (\"" + reading.key + "\"): ";
    if (!refs[i]) return bad(where + "the profile lists no such key");
    const auto initial = decodeSMCValue(refs[i]->initial, refs[i]->type);
    // Encoding the decoded value again refuses a flt that holds NaN or infinity, from which no
    // later step could return to a number.
    if (!initial || !encodeSMCValue(*initial, refs[i]->type)) {
      return bad(where + "its type cannot move (sp78, fpe2, flt, ui8, ui16 or ui32, with bytes)");
    }
    if (!std::isfinite(reading.idle) || !std::isfinite(reading.busy) ||
        !(reading.lagSeconds > 0 && reading.lagSeconds <= kLongestLag)) {
      return bad(where +
                 "\"idle\" and \"busy\" must be numbers and \"lagSeconds\" from above 0 "
                 "to 86400");
    }
    for (const auto& earlier : motion.moving_) {
      if (earlier.ref.index == refs[i]->index) return bad(where + "the key moves twice");
    }
    std::optional<std::size_t> follows;
    if (!reading.follows.empty()) {
      for (std::size_t j = 0; j < motion.moving_.size(); ++j) {
        // Only readings already accepted are searched, so a leader's index is below its
        // follower's, and no reading can follow itself or form a cycle.
        if (motion.moving_[j].ref.key == reading.follows) follows = j;
      }
      if (!follows)
        return bad(where + "it follows \"" + reading.follows + "\", no reading before it");
      // Equal levels would make advanceTo() divide by zero when it places the leader between them.
      if (motion.moving_[*follows].idle == motion.moving_[*follows].busy) {
        return bad(where + "it follows a reading whose idle and busy levels are the same");
      }
    }
    // The share of the remaining gap closed in each step. A step of 1 s with a lag of 2 s gives 1
    // - exp(-0.5), about 0.393, so a value at 40 heading for 80 moves to about 55.7.
    const double factor = 1 - exponentialOf(-description.stepSeconds / reading.lagSeconds);
    motion.moving_.push_back(
        {std::move(*refs[i]), reading.idle, reading.busy, factor, follows, *initial});
  }
  return motion;
}

void MachineMotion::start(platform::Dispatch& dispatch) {
  const auto period =
      std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(stepSeconds_));
  // Each step schedules the next.
  struct Tick {
    // Shared, so the count stays valid for a pending tick even when the motion is gone; the queue
    // is a plain pointer and must still exist when the tick runs.
    std::shared_ptr<std::atomic<std::uint64_t>> steps;
    platform::Queue* queue;
    platform::Duration period;
    void operator()() const {
      steps->fetch_add(1, std::memory_order_relaxed);
      queue->asyncAfter(period, *this);
    }
  };
  dispatch.mainQueue().asyncAfter(period, Tick{steps_, &dispatch.mainQueue(), period});
}

void MachineMotion::advanceTo(std::uint64_t step) {
  for (; step_ < step; ++step_) {
    // Step 0 uses the first level and takes the values to step 1; the series starts over after its
    // last level.
    const double load = load_[step_ % load_.size()];
    for (auto& m : moving_) {
      double drive = load;
      if (m.follows) {
        // The leader stands earlier in moving_, so its value is already at the new step. At 55.7
        // between 40 and 80 it drives its follower by about 0.39. The clamp covers a leader that
        // starts outside its own levels.
        const Moving& leader = moving_[*m.follows];
        drive = std::clamp((leader.value - leader.idle) / (leader.busy - leader.idle), 0.0, 1.0);
      }
      const double target = m.idle + drive * (m.busy - m.idle);
      m.value += (target - m.value) * m.factor;
    }
  }
}

std::optional<Bytes> MachineMotion::bytesOf(std::uint32_t index) {
  const auto moved = std::find_if(moving_.begin(), moving_.end(),
                                  [&](const Moving& m) { return m.ref.index == index; });
  if (moved == moving_.end()) return std::nullopt;
  advanceTo(steps());
  // The profile's bytes go out untouched: encoding them again could shorten a value that has more
  // bytes than its type needs.
  if (step_ == 0) return moved->ref.initial;
  return encodeSMCValue(moved->value, moved->ref.type);
}

}  // namespace sim

}  // namespace sensor_helper
