// The whole life cycle with real processes: install into a temporary home,
// start on demand through socket activation (the test plays systemd's part),
// serve, uninstall on the app's request, end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "contract/helper_constants.h"
#include "contract/helper_snapshot.h"
#include "platform/linux/ipc/service_socket.h"
#include "tests/helper_process_test.h"
#include "tests/subprocess.h"

namespace sensor_helper {

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing_support::buildDir;
using testing_support::Child;
using testing_support::present;
using testing_support::readFile;
using testing_support::sourceDir;

const std::string kId(sensor_helper::HelperConstants::helperIdentifier);
const std::string kService(sensor_helper::HelperConstants::machServiceName);

class Install : public HelperProcessTest {
 protected:
  void SetUp() override {
    makeScratch("install");
    support = home + "/Library/Application Support/" + kId;
    plist = home + "/Library/LaunchAgents/" + kId + ".plist";
    units = home + "/.config/systemd/user/";
  }

  // Installs the build into the home, then signs sensorctl as the app and the
  // helper as the helper (sensorctl believes only a helper signed as such).
  void installAndSign() {
    auto installed =
        run({sourceDir() + "/scripts/install.sh", "--home", home, "--build", buildDir()});
    ASSERT_EQ(installed.exitStatus, 0) << installed.err;
    sign(buildDir() + "/sensorctl", std::string(sensor_helper::HelperConstants::appIdentifier));
    sign(buildDir() + "/sensor-helper", kId);
  }

  std::string support, plist, units;
};

TEST_F(Install, LaysOutWhatALaunchdAndASystemdUserManagerLoad) {
  installAndSign();
  EXPECT_TRUE(present(support + "/sensor-helper"));
  // The plist is a valid XML property list with the job's three keys.
  const std::string check =
      "import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
      "assert d['Label']==sys.argv[2], d; assert d['ProgramArguments']==[sys.argv[3]], d; "
      "assert d['MachServices']=={sys.argv[4]: True}, d";
  auto parsed =
      run({"/usr/bin/python3", "-c", check, plist, kId, support + "/sensor-helper", kService});
  EXPECT_EQ(parsed.exitStatus, 0) << parsed.err;
  const std::string socket = readFile(units + kId + ".socket");
  EXPECT_THAT(socket, HasSubstr("ListenStream=%t/" + kService + "\n"));
  EXPECT_THAT(socket, HasSubstr("SocketMode=0600\n"));
  EXPECT_THAT(socket, HasSubstr("DirectoryMode=0700\n"));
  EXPECT_THAT(socket, HasSubstr("Accept=no\n"));
  EXPECT_THAT(socket, HasSubstr("PassCredentials=yes\n"));
  const std::string service = readFile(units + kId + ".service");
  EXPECT_THAT(service, HasSubstr("ExecStart=\"" + support + "/sensor-helper\"\n"));
}

TEST_F(Install, OnDemandHelperServesAndRemovesItself) {
  installAndSign();
  // The socket unit's part: listen; start the service on the first connection.
  std::string error;
  const int listening = host::listenOn(runtime + "/" + kService, &error);
  ASSERT_GE(listening, 0) << error;
  Child fetch({buildDir() + "/sensorctl", "--json"}, environment);
  pollfd p{listening, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the client's connection waits in the socket's queue";
  Child helper(
      {"/bin/sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1; export LISTEN_PID LISTEN_FDS; exec \"$0\"",
       support + "/sensor-helper"},
      environment, listening);
  auto fetched = fetch.wait(30s);
  EXPECT_EQ(fetched.exitStatus, 0) << fetched.err;
  EXPECT_TRUE(sensor_helper::readSnapshot(fetched.out));

  auto uninstalled = run({buildDir() + "/sensorctl", "uninstall"});
  EXPECT_EQ(uninstalled.exitStatus, 0) << uninstalled.err;
  EXPECT_THAT(uninstalled.out, ::testing::StartsWith("the helper removed itself\n"));
  EXPECT_THAT(uninstalled.out, HasSubstr("  " + plist + "\n")) << "it says what went";
  EXPECT_THAT(uninstalled.out, HasSubstr("  " + support + "\n"));
  EXPECT_FALSE(present(plist));
  EXPECT_FALSE(present(support));
  auto ended = helper.wait(10s);
  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.err, "");
  // The systemd user units go as the helper ends (systemctl itself has no
  // user manager to talk to here and is passed over).
  for (const char* suffix : {".socket", ".service"}) {
    EXPECT_THAT(uninstalled.out, HasSubstr(units + kId + suffix + " (as it ends)\n"));
    EXPECT_FALSE(present(units + kId + suffix)) << suffix;
  }
  ::close(listening);
}

TEST_F(Install, CopyThatWasNeverInstalledDeclines) {
  installAndSign();
  ::unlink(plist.c_str());  // only the helper's own files: no plist, no receipt
  Child helper({buildDir() + "/sensor-helper"}, environment);
  for (int i = 0; i < 500 && !present(runtime + "/" + kService); ++i)
    std::this_thread::sleep_for(10ms);
  auto outcome = run({buildDir() + "/sensorctl", "uninstall"});
  EXPECT_EQ(outcome.exitStatus, 8);
  EXPECT_THAT(outcome.err, HasSubstr("This copy of the helper was not installed by the installer "
                                     "package and cannot remove itself."));
  EXPECT_TRUE(present(support + "/sensor-helper"));
  auto still = run({buildDir() + "/sensorctl", "--json"});
  EXPECT_EQ(still.exitStatus, 0) << "the helper runs on";
  helper.kill(SIGKILL);
  helper.reap();
}

}  // namespace

}  // namespace sensor_helper
