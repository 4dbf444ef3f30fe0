// Runs a program for an end-to-end test and collects what it wrote and how it
// ended. The child gets the parent's environment plus `environment`; a
// variable given as "NAME" alone (no "=") is removed. HELPER_SYSFS_ROOT, when
// the parent has none, names a folder that does not exist, so that the
// programs read the simulated Mac on any machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace sensor_helper {

namespace testing_support {

struct Outcome {
  int exitStatus = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
            std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A started child whose output is collected when it is waited for.
class Child {
 public:
  // `inherited`, when not -1, is passed to the child as its descriptor 3.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
        int inherited = -1);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  Outcome wait(std::chrono::milliseconds timeout);
  void kill(int signal);
  // Waits for the child to end, discarding its output and status.
  void reap();
  // Records that someone else has reaped the child.
  void markReaped() { waited_ = true; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::chrono::steady_clock::time_point started_;
  bool waited_ = false;
};

// A fresh directory (mode 0700) with a short unique name, for a test. It and
// everything in it are removed when the test program ends, whether the test
// passed or failed (a crash aside); empty when none could be made.
std::string scratchDirectory(const std::string& prefix);

// Removes `path` and everything in it, folders a test made read-only
// included; nothing when there is nothing there.
void removeTree(const std::string& path);

// True when anything is at `path`, a symbolic link included.
bool present(const std::string& path);

// The whole text of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

// The build folder holding the project's executables.
std::string buildDir();
std::string sourceDir();

}  // namespace testing_support

}  // namespace sensor_helper
