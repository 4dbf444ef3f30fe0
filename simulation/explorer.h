// Exploring schedules of the simulated helper (simulation/world.h): many
// seeds, each one schedule; a schedule that breaks a promise is shrunk to a
// short one that still does, and told step by step. One thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "simulation/world.h"

namespace sensor_helper {

namespace simulation {

struct Failure {
  std::uint64_t seed = 0;
  std::string violation;               // of the shrunk schedule
  std::vector<std::uint64_t> choices;  // the shrunk schedule's draws
};

struct Exploration {
  std::uint64_t schedules = 0;
  std::optional<Failure> failure;  // the first, shrunk
};

// Runs the schedules of seeds first, first + 1, ... of `steps` steps each,
// until `count` have run, `budget` has passed, or one breaks a promise.
Exploration explore(const WorldOptions& options, std::uint64_t first, std::size_t steps,
                    std::uint64_t count, std::chrono::steady_clock::duration budget);

// A shorter list of draws that still breaks a promise (the list itself when
// none is found), and the promise it breaks.
std::pair<std::vector<std::uint64_t>, std::string> shrink(const WorldOptions& options,
                                                          std::vector<std::uint64_t> choices);

// The steps of a recorded schedule, one line each, replayed.
std::vector<std::string> describe(const WorldOptions& options,
                                  const std::vector<std::uint64_t>& choices);

}  // namespace simulation

}  // namespace sensor_helper
