// HelperProcessTest: the fixture of end-to-end tests that run the real helper
// and its clients: a scratch root holding a home (`home`), a runtime directory
// for the service (`runtime`) and a signing registry of its own, the embedded
// simulated Mac, and signing with the stand-in `codesign`. Each test gets a
// fresh root; nothing is shared between tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "contract/helper_constants.h"
#include "tests/subprocess.h"

namespace sensor_helper {

class HelperProcessTest : public ::testing::Test {
 protected:
  // Makes the scratch root (named after `prefix`), its home and runtime
  // directories, and the environment the programs run with.
  void makeScratch(const std::string& prefix) {
    root = testing_support::scratchDirectory(prefix);
    home = root + "/home";
    runtime = root + "/run";
    for (const auto& d : {home, runtime}) ::mkdir(d.c_str(), 0700);
    environment = {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime,
                   "HELPER_SIGNING_REGISTRY=" + root + "/registry.json", "HELPER_SIM_MACHINE",
                   "XDG_CONFIG_HOME"};
  }

  // Runs a program with the test's environment plus `extraEnvironment`.
  testing_support::Outcome run(const std::vector<std::string>& argv,
                               const std::vector<std::string>& extraEnvironment = {}) {
    auto env = environment;
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    return testing_support::Child(argv, env).wait(std::chrono::seconds(60));
  }

  // Records `path` in the test's registry as signed with `identifier` (by
  // `team`, or by no team).
  void sign(const std::string& path, const std::string& identifier,
            const std::optional<std::string>& team =
                std::string(sensor_helper::HelperConstants::teamIdentifier)) {
    std::vector<std::string> argv{testing_support::buildDir() + "/codesign", "--sign",
                                  "--identifier", identifier};
    if (team) argv.insert(argv.end(), {"--team", *team});
    argv.push_back(path);
    const auto outcome = run(argv);
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
  }

  std::string root, home, runtime;
  std::vector<std::string> environment;
};

}  // namespace sensor_helper
