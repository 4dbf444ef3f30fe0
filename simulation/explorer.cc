/*
 * Runs simulated schedules from consecutive seeds until one breaks a promise, then reduces its
 * recorded draws to a smaller list that still breaks one. Exploring, shrinking and describing all
 * go through `runSchedule`; the last two feed it recorded draws in place of random ones. This
 * relies on equal draws giving equal runs.
 */
#include "simulation/explorer.h"

namespace sensor_helper {

namespace simulation {

namespace {

// Replayed schedules end where their draws end.
constexpr std::size_t kUnbounded = ~std::size_t{0};

std::optional<std::string> replay(const WorldOptions& options,
                                  const std::vector<std::uint64_t>& choices,
                                  std::vector<std::string>* log = nullptr) {
  ReplayChooser chooser(choices);
  return runSchedule(options, chooser, kUnbounded, log);
}

}  // namespace

// Stops at the count, the deadline or the first failure, whichever comes first. The failing
// schedule is included in the count, and a budget of zero runs none. Shrinking is not held to the
// deadline.
Exploration explore(const WorldOptions& options, std::uint64_t first, std::size_t steps,
                    std::uint64_t count, std::chrono::steady_clock::duration budget) {
  Exploration result;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (std::uint64_t seed = first; result.schedules < count; ++seed) {
    // Read before every schedule: it costs far less than one, and keeps a
    // time-boxed batch within its box on a slow (sanitized, busy) machine.
    if (std::chrono::steady_clock::now() >= deadline) break;
    RandomChooser chooser(seed);
    const auto broken = runSchedule(options, chooser, steps);
    ++result.schedules;
    if (broken) {
      auto [choices, violation] = shrink(options, chooser.drawn());
      result.failure = Failure{seed, violation, std::move(choices)};
      break;
    }
  }
  return result;
}

std::pair<std::vector<std::uint64_t>, std::string> shrink(const WorldOptions& options,
                                                          std::vector<std::uint64_t> choices) {
  auto broken = replay(options, choices);
  if (!broken) return {std::move(choices), "(the schedule no longer breaks a promise)"};
  std::string violation = *broken;
  int budget = 20000;  // replays
  // Replays the candidate and adopts it if it breaks any promise, not necessarily the first one
  // seen. `choices` and `violation` change together, so the returned message belongs to the
  // returned list.
  auto keepIfBroken = [&](std::vector<std::uint64_t> candidate) {
    if (--budget < 0) return false;
    if (auto b = replay(options, candidate)) {
      choices = std::move(candidate);
      violation = *b;
      return true;
    }
    return false;
  };
  // The shortest breaking prefix first, then chunks out, then smaller draws.
  std::size_t low = 0, high = choices.size();
  // `high` is always a length known to break. With 8 draws, 4 is tried first; if it breaks, 2 is
  // next, otherwise 6. A longer prefix need not break just because a shorter one does, so the
  // result is a breaking prefix but perhaps not the shortest.
  while (low + 1 < high) {
    const std::size_t middle = (low + high) / 2;
    if (replay(options, {choices.begin(), choices.begin() + static_cast<long>(middle)})) {
      high = middle;
    } else {
      low = middle;
    }
  }
  keepIfBroken({choices.begin(), choices.begin() + static_cast<long>(high)});
  // Removing or zeroing one draw can make another removable, so passes repeat until one changes
  // nothing or the replays run out.
  for (bool progress = true; progress && budget > 0;) {
    progress = false;
    for (std::size_t chunk = std::max<std::size_t>(choices.size() / 2, 1); chunk >= 1; chunk /= 2) {
      for (std::size_t at = 0; at + chunk <= choices.size();) {
        std::vector<std::uint64_t> candidate = choices;
        candidate.erase(candidate.begin() + static_cast<long>(at),
                        candidate.begin() + static_cast<long>(at + chunk));
        // After a removal `at` stays put, since the following draws have moved into its place.
        if (keepIfBroken(std::move(candidate))) {
          progress = true;
        } else {
          at += chunk;
        }
      }
      if (chunk == 1) break;
    }
    for (std::size_t at = 0; at < choices.size(); ++at) {
      // Replaying an unchanged list would break again and count as progress, so the passes would
      // go on until the budget was spent.
      if (choices[at] == 0) continue;
      std::vector<std::uint64_t> candidate = choices;
      candidate[at] = 0;
      if (keepIfBroken(std::move(candidate))) progress = true;
    }
  }
  return {std::move(choices), violation};
}

std::vector<std::string> describe(const WorldOptions& options,
                                  const std::vector<std::uint64_t>& choices) {
  std::vector<std::string> log;
  // The result is dropped, as the log is all that is wanted here.
  replay(options, choices, &log);
  return log;
}

}  // namespace simulation

}  // namespace sensor_helper
