// Chooser: where the simulation takes every choice it makes, so that one seed
// gives one run and a recorded list of choices gives the same run again.
// RandomChooser draws from a seeded generator and records what it drew;
// ReplayChooser gives a recorded list back (0 once it runs out), which is how
// a failing run is replayed and shrunk. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace sensor_helper {

namespace simulation {

class Chooser {
 public:
  virtual ~Chooser() = default;
  // A number from 0 to bound - 1 (bound > 0).
  std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(draw() % bound); }
  // True once a replayed list has run out: the schedule ends there.
  virtual bool exhausted() const { return false; }
  // The raw draws so far, for replaying.
  const std::vector<std::uint64_t>& drawn() const { return drawn_; }

 protected:
  virtual std::uint64_t next() = 0;

 private:
  std::uint64_t draw() {
    const std::uint64_t value = next();
    drawn_.push_back(value);
    return value;
  }
  std::vector<std::uint64_t> drawn_;
};

class RandomChooser : public Chooser {
 public:
  explicit RandomChooser(std::uint64_t seed) : state_(seed) {}

 protected:
  // splitmix64: small, fast, and every seed gives a full-period sequence.
  std::uint64_t next() override {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

class ReplayChooser : public Chooser {
 public:
  explicit ReplayChooser(std::vector<std::uint64_t> recorded) : recorded_(std::move(recorded)) {}
  bool exhausted() const override { return position_ >= recorded_.size(); }

 protected:
  std::uint64_t next() override {
    return position_ < recorded_.size() ? recorded_[position_++] : 0;
  }

 private:
  std::vector<std::uint64_t> recorded_;
  std::size_t position_ = 0;
};

}  // namespace simulation

}  // namespace sensor_helper
