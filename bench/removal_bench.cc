// How long the file manager takes to check and remove a deep tree (the app
// waits 10 s for an uninstall reply): one directory per level, a file in the
// deepest. Usage: removal_bench [LEVELS...] (default 2000 10000).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/linux/posix_files.h"

namespace sensor_helper {

namespace {

// Builds a chain of nested directories for each requested depth, then times the file manager
// checking it and removing it. The rounds share one scratch root and one directory name, so a
// round has to clear its tree before the next can build. A failed build ends the loop, while a
// refusal or removal error only marks the exit status; both ways lead to the final removal of the
// root.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool makeDeepTree(const std::string& root, long levels) {
  int directory = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Working relative to the open parent keeps each path one name long: 10000 levels spelled out as
  // "/d" would take 20000 bytes, beyond Linux's 4096-byte path limit. Only parent and child are
  // open at once, so depth does not use up descriptors.
  for (long i = 0; i < levels && directory >= 0; ++i) {
    if (::mkdirat(directory, "d", 0700) != 0) return false;
    const int inner = ::openat(directory, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(directory);
    directory = inner;
  }
  if (directory < 0) return false;
  ::close(::openat(directory, "file", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ::close(directory);
  return true;
}

int run(int argc, char** argv) {
  auto files = host::makePosixFileManager();
  char pattern[] = "/tmp/removal-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string root = pattern;
  const char* defaults[] = {"2000", "10000"};
  const int count = argc > 1 ? argc - 1 : 2;
  int status = 0;
  for (int i = 0; i < count; ++i) {
    const long levels = std::strtol(argc > 1 ? argv[i + 1] : defaults[i], nullptr, 10);
    auto start = std::chrono::steady_clock::now();
    if (!makeDeepTree(root, levels)) {
      status = 1;
      break;
    }
    const double made = secondsSince(start);
    start = std::chrono::steady_clock::now();
    const auto checked = files->checkRemovable(root + "/d");
    const double check = secondsSince(start);
    start = std::chrono::steady_clock::now();
    const auto removed = files->remove(root + "/d");
    const double removal = secondsSince(start);
    std::printf(
        "%ld levels: made in %.3f s, checked in %.3f s%s, removed (check included) in %.3f s%s\n",
        levels, made, check, checked ? " (refused)" : "", removal,
        removed ? (" (" + *removed + ")").c_str() : "");
    // Either result holds a value when the call refused or failed, and is empty on success.
    if (checked || removed) status = 1;
  }
  files->remove(root);
  return status;
}

}  // namespace

}  // namespace sensor_helper

int main(int argc, char** argv) { return sensor_helper::run(argc, argv); }
