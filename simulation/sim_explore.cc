// sim_explore: runs the simulated helper through many schedules, one per
// seed, checking its promises after every step (simulation/world.h).
//
//   sim_explore --seed N --steps K [--schedules M] [--seconds S] [--offer-twice] [--trace]
//
// Seeds N, N + 1, ... each give one schedule of K steps (default 200), until M
// schedules have run (default 1) or S seconds have passed (default: no
// limit). A schedule that breaks a promise is shrunk and printed step by step;
// `--seed` with its seed and `--schedules 1` replays it exactly. Exit status:
// 0 nothing broken, 1 a promise broken, 2 usage. `--offer-twice` makes the
// machinery offer every connection twice, a fault the checks must find;
// `--trace` prints the steps of the first schedule and how far it got.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "simulation/explorer.h"

namespace sensor_helper {

namespace {

bool number(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && value >= 0;
}

int usage() {
  std::fputs(
      "usage: sim_explore --seed N --steps K [--schedules M] [--seconds S] [--offer-twice] "
      "[--trace]\n",
      stderr);
  return 2;
}

int run(int argc, char** argv) {
  double seed = -1, steps = 200, schedules = -1, seconds = -1;
  simulation::WorldOptions options;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--trace") {
      trace = true;
      continue;
    }
    if (flag == "--offer-twice") {
      options.offerTwice = true;
      continue;
    }
    double* target = flag == "--seed"        ? &seed
                     : flag == "--steps"     ? &steps
                     : flag == "--schedules" ? &schedules
                     : flag == "--seconds"   ? &seconds
                                             : nullptr;
    if (target == nullptr || i + 1 >= argc || !number(argv[++i], *target)) return usage();
  }
  if (seed < 0 || steps < 1 || seed > 1e18 || steps > 1e7) return usage();
  const std::uint64_t count = schedules >= 0
                                  ? static_cast<std::uint64_t>(schedules)
                                  : (seconds >= 0 ? std::numeric_limits<std::uint64_t>::max() : 1);
  const auto budget = seconds >= 0
                          ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(seconds))
                          : std::chrono::steady_clock::duration::max() / 2;
  if (trace) {
    simulation::RandomChooser chooser(static_cast<std::uint64_t>(seed));
    std::vector<std::string> log;
    const auto broken =
        simulation::runSchedule(options, chooser, static_cast<std::size_t>(steps), &log);
    for (const auto& line : log) std::printf("  %s\n", line.c_str());
    std::printf("%zu draws; %s\n", chooser.drawn().size(),
                broken ? broken->c_str() : "nothing broken");
  }
  const auto started = std::chrono::steady_clock::now();
  const auto result = simulation::explore(options, static_cast<std::uint64_t>(seed),
                                          static_cast<std::size_t>(steps), count, budget);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (result.failure) {
    const auto& failure = *result.failure;
    std::printf("seed %llu breaks a promise: %s\n", static_cast<unsigned long long>(failure.seed),
                failure.violation.c_str());
    std::printf("shrunk schedule (%zu draws):\n", failure.choices.size());
    for (const auto& line : simulation::describe(options, failure.choices)) {
      std::printf("  %s\n", line.c_str());
    }
    std::printf("replay: sim_explore --seed %llu --steps %.0f --schedules 1\n",
                static_cast<unsigned long long>(failure.seed), steps);
    std::printf("found after %llu schedules in %.2f s\n",
                static_cast<unsigned long long>(result.schedules), elapsed);
    return 1;
  }
  std::printf("%llu schedules of %.0f steps, nothing broken, in %.2f s (%.0f schedules a minute)\n",
              static_cast<unsigned long long>(result.schedules), steps, elapsed,
              elapsed > 0 ? static_cast<double>(result.schedules) * 60 / elapsed : 0.0);
  return 0;
}

}  // namespace

}  // namespace sensor_helper

int main(int argc, char** argv) { return sensor_helper::run(argc, argv); }
