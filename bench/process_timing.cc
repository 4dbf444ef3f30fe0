// Whole-process timing: starts `sensor-helper --print` and an empty C++
// program alternately, N times each, and reports both medians and their ratio.
// Usage: process_timing [N]
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

double runOnce(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, pointers.data(), environ) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string dir = BUILD_DIR;
  std::vector<double> print, empty;
  for (int i = 0; i < n; ++i) {
    print.push_back(runOnce(dir + "/sensor-helper", {"--print"}));
    empty.push_back(runOnce(dir + "/empty_program", {}));
  }
  const double p = median(print), e = median(empty);
  std::printf("runs: %d each\nsensor-helper --print median: %.3f ms\nempty program median: %.3f ms\n"
              "ratio: %.2f\n", n, p, e, p / e);
}
