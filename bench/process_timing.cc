// Whole-process timing: starts `sensor-helper --print` on the default machine,
// the same on the largest profile in machines/, and an empty C++ program built
// with the same flags, alternately, N times each; reports the medians and the
// ratios to the empty program.
// Usage: process_timing [N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/subprocess.h"

namespace sensor_helper {

namespace {

using testing_support::buildDir;

// The largest machine profile the project carries.
constexpr const char* kLargestProfile = "macbookair7-2.json";

// From the start to the end of one run, its output collected and discarded.
double millisecondsOf(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment = {}) {
  const auto start = std::chrono::steady_clock::now();
  testing_support::Child child(argv, environment);
  const auto outcome = child.wait(std::chrono::seconds(60));
  const auto end = std::chrono::steady_clock::now();
  if (outcome.exitStatus != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), outcome.err.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string helper = buildDir() + "/sensor-helper";
  const std::string large =
      "HELPER_SIM_MACHINE=" + testing_support::sourceDir() + "/machines/" + kLargestProfile;
  std::vector<double> print, printLarge, empty;
  for (int i = 0; i < n; ++i) {
    print.push_back(millisecondsOf({helper, "--print"}));
    empty.push_back(millisecondsOf({buildDir() + "/empty_program"}));
    printLarge.push_back(millisecondsOf({helper, "--print"}, {large}));
  }
  const double p = median(print), l = median(printLarge), e = median(empty);
  std::printf(
      "runs: %d each\n"
      "empty program median: %.3f ms\n"
      "sensor-helper --print median: %.3f ms, ratio %.2f\n"
      "sensor-helper --print, %s, median: %.3f ms, ratio %.2f\n",
      n, e, p, p / e, kLargestProfile, l, l / e);
  return 0;
}

}  // namespace

}  // namespace sensor_helper

int main(int argc, char** argv) { return sensor_helper::run(argc, argv); }
