// Reads a snapshot document with the contract library and summarises it:
//   read_snapshot FILE   ->   "<service> protocol P helper V: S sensors, F fans, hottest C"
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "contract/helper_constants.h"
#include "contract/helper_snapshot.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::string error;
  const auto snapshot = sensor_helper::readSnapshot(text, &error);
  if (!snapshot) {
    std::fprintf(stderr, "read_snapshot: %s\n", error.c_str());
    return 1;
  }
  double hottest = 0;
  for (const auto& sensor : snapshot->sensors) hottest = std::max(hottest, sensor.celsius);
  std::printf("%s protocol %lld helper %s: %zu sensors, %zu fans, hottest %g\n",
              std::string(sensor_helper::HelperConstants::machServiceName).c_str(),
              static_cast<long long>(snapshot->protocolVersion), snapshot->helperVersion.c_str(),
              snapshot->sensors.size(), snapshot->fans.size(), hottest);
  return 0;
}
