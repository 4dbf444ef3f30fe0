// The real tool runner: no shell, exact arguments, quiet, nothing inherited.
#include "platform/linux/posix_files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "tests/subprocess.h"

namespace {

using testing_support::readFile;

TEST(PosixTools, RunsTheToolWithExactlyItsArgumentsAndNothingElse) {
  const std::string dir = testing_support::scratchDirectory("tools");
  const std::string script = dir + "/tool";
  const std::string report = dir + "/report";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << report << "\n"
                        << "env | grep '^LISTEN_' >> " << report << "\n"
                        << "ls /proc/self/fd | sort -n | tr '\\n' ' ' >> " << report << "\n"
                        << "echo noise; echo noise >&2\n";
  ::chmod(script.c_str(), 0700);
  ::setenv("LISTEN_PID", "1", 1);
  ::setenv("LISTEN_FDS", "1", 1);
  const int stray = ::open("/dev/null", O_RDONLY);  // not marked close-on-exec
  auto tools = host::makePosixTools();
  tools->run(script, {"--volume", "/home/with space", "$(touch " + dir + "/pwned)", ""});
  ::close(stray);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  EXPECT_EQ(readFile(report), "--volume\n/home/with space\n$(touch " + dir + "/pwned)\n\n0 1 2 3 ")
      << "exact arguments, no LISTEN_ variables, only descriptors 0 to 2 (3 is ls's own)";
  EXPECT_NE(::access((dir + "/pwned").c_str(), F_OK), 0) << "no shell interpreted anything";
}

TEST(PosixTools, AToolThatCannotStartIsPassedOver) {
  auto tools = host::makePosixTools();
  const auto start = std::chrono::steady_clock::now();
  tools->run("/nonexistent/pkgutil", {"--forget", "x"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(PosixFileManager, RefusesPathsOutsideTheRoot) {
  auto files = host::makePosixFileManager();
  EXPECT_TRUE(files->remove("/tmp/a", "/tmp/ab"));
  EXPECT_TRUE(files->remove("/tmp/a", "/tmp/a"));
  EXPECT_TRUE(files->remove("/tmp/a", "/tmp/a/.."));
  EXPECT_TRUE(files->remove("/tmp/a", "/etc/passwd"));
}

}  // namespace
