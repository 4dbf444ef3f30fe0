// Self-uninstall on a virtual clock, on real files in a temporary home.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "contract/helper_constants.h"
#include "helper/test_platform.h"
#include "tests/subprocess.h"

namespace sensor_helper {

namespace {

using namespace std::chrono_literals;
using helper_testing::TestPlatform;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::present;

const std::string kId(sensor_helper::HelperConstants::helperIdentifier);

// Tests call install() after the service has been built. That works because uninstall looks at the
// files only when its work runs on the queue, not when the service is constructed or the request
// is made.
class UninstallTest : public ::testing::Test {
 protected:
  // Sends an uninstall request and keeps its reply and the time it came.
  void request() {
    // The callback writes into the fixture, and it runs only while a test drives t.dispatch. Times
    // are those of the virtual clock, so they can be compared exactly.
    service->uninstall([this](std::optional<std::string> message) {
      replies.push_back(std::move(message));
      replyTimes.push_back(t.dispatch.now());
    });
  }

  // Declared before service, because members are initialised in order and the service is made from
  // this platform. The reverse order of destruction also lets the fixture drop its service before
  // the platform goes.
  TestPlatform t;
  std::shared_ptr<HelperService> service = t.makeService();
  std::vector<std::optional<std::string>> replies;
  std::vector<platform::Duration> replyTimes;
};

TEST_F(UninstallTest, InstalledCopyRemovesItselfRepliesThenBootsOutAndEnds) {
  t.install();
  const std::string units = t.home + "/.config/systemd/user/";
  // mkdir makes one level at a time, so the parents are created first. The path must match the one
  // removeSystemdUnits builds from the home directory.
  ASSERT_EQ(::mkdir((t.home + "/.config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t.home + "/.config/systemd").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(units.c_str(), 0700), 0);
  // The .timer file has the helper's identifier but not a suffix that the uninstall removes, so it
  // shows that files are not matched by identifier alone.
  for (const char* suffix : {".socket", ".service", ".timer"}) {
    ::close(::open((units + kId + suffix).c_str(), O_CREAT | O_WRONLY, 0600));
  }
  request();
  EXPECT_THAT(replies, IsEmpty()) << "the work runs on the sensors queue";
  // Runs what is due now without moving the clock on to the delayed step. The files are gone and
  // the reply has come, but only pkgutil has been run.
  t.dispatch.runUntilIdle();
  ASSERT_THAT(replies, ElementsAre(std::nullopt));
  EXPECT_FALSE(present(t.installed.launchdPlist()));
  EXPECT_FALSE(present(t.installed.directory()));
  EXPECT_TRUE(present(t.home + "/Library/LaunchAgents")) << "only the two locations go";
  ASSERT_EQ(t.tools.runs.size(), 1u);
  EXPECT_EQ(t.tools.runs[0].path, "/usr/sbin/pkgutil");
  EXPECT_THAT(t.tools.runs[0].arguments, ElementsAre("--volume", t.home, "--forget", kId + ".pkg"));
  // The clock stops 1 ms short of the delay and nothing more may have happened. The next
  // millisecond makes 500 ms and everything left runs, so the two steps pin the delay exactly.
  t.dispatch.advance(499ms);
  EXPECT_EQ(t.tools.runs.size(), 1u);
  EXPECT_THAT(t.exits, IsEmpty());
  t.dispatch.advance(1ms);
  // One pkgutil run, one launchctl run and three systemctl runs make five.
  ASSERT_EQ(t.tools.runs.size(), 5u);
  EXPECT_EQ(t.tools.runs[1].path, "/bin/launchctl");
  EXPECT_THAT(t.tools.runs[1].arguments, ElementsAre("bootout", "gui/501/" + kId));
  // Linux's share of the boot-out: the systemd user units are disabled, go,
  // are forgotten, and the socket stops.
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(t.tools.runs[i].path, "/usr/bin/systemctl");
  EXPECT_THAT(t.tools.runs[2].arguments, ElementsAre("--user", "disable", kId + ".socket"));
  EXPECT_THAT(t.tools.runs[3].arguments, ElementsAre("--user", "daemon-reload"));
  EXPECT_THAT(t.tools.runs[4].arguments,
              ElementsAre("--user", "--no-block", "stop", kId + ".socket"));
  EXPECT_FALSE(present(units + kId + ".socket"));
  EXPECT_FALSE(present(units + kId + ".service"));
  EXPECT_TRUE(present(units + kId + ".timer")) << "only the units the installer wrote go";
  EXPECT_GE(t.tools.runs[1].at - replyTimes[0], 500ms) << "the reply goes before launchctl";
  // The final step is posted to the main queue, unlike the removal, which runs on the sensors
  // queue.
  EXPECT_EQ(t.dispatch.ranOn().back(), "main");
  ASSERT_EQ(t.exits.size(), 1u);
  EXPECT_EQ(t.exits[0].first, 0);
}

TEST_F(UninstallTest, WithoutThePlistNothingIsTouched) {
  // The plist alone decides whether this copy counts as installed. With only the directory
  // present, uninstall replies and returns before it checks or removes anything.
  t.install(/*plist=*/false, /*directory=*/true);
  request();
  // Ten seconds is far beyond the half-second delay, so an exit scheduled by mistake would have
  // shown up by now.
  t.dispatch.advance(10s);
  EXPECT_THAT(replies, ElementsAre(std::string(HelperService::kNotInstalledReply)));
  EXPECT_EQ(replies[0],
            "This copy of the helper was not installed by the installer package and "
            "cannot remove itself.");
  EXPECT_TRUE(present(t.installed.directory() + "/sensor-helper"));
  EXPECT_THAT(t.tools.runs, IsEmpty());
  EXPECT_THAT(t.exits, IsEmpty());
}

TEST_F(UninstallTest, PlistWithoutDirectoryStillUninstalls) {
  // A location that does not exist is skipped in both the checking and the removing loop, so a
  // missing directory is not an error and the later steps run in full.
  t.install(/*plist=*/true, /*directory=*/false);
  request();
  t.dispatch.advance(1s);
  EXPECT_THAT(replies, ElementsAre(std::nullopt));
  EXPECT_FALSE(present(t.installed.launchdPlist()));
  EXPECT_EQ(t.tools.runs.size(), 5u);
  EXPECT_EQ(t.exits.size(), 1u);
}

TEST_F(UninstallTest, FailedRemovalRepliesWhyAndARepeatFindsNothingInstalled) {
  t.install();
  // The fault set here lets the check pass and makes the removal itself fail. The plist comes
  // first in the list of locations, so it is already gone when the directory fails, and the reply
  // has to name it.
  t.faultyFiles.failing = t.installed.directory();
  request();
  t.dispatch.advance(10s);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], "The helper's files could not be removed: Operation not permitted; " +
                            t.installed.launchdPlist() + " was removed")
      << "the removal failed after the check passed: the reply says what went";
  EXPECT_FALSE(present(t.installed.launchdPlist()));
  EXPECT_TRUE(present(t.installed.directory()));
  EXPECT_THAT(t.tools.runs, IsEmpty());
  EXPECT_THAT(t.exits, IsEmpty()) << "the helper runs on";
  // The directory is still there, but the plist is not, so the repeated request stops at the first
  // test and gives the not-installed reply.
  request();
  t.dispatch.runUntilIdle();
  EXPECT_EQ(replies.back(), std::string(HelperService::kNotInstalledReply));
}

TEST_F(UninstallTest, FailedPlistRemovalTouchesNothingElse) {
  t.install();
  // The plist is the first location to go. When it fails, nothing has been removed yet, so the
  // reply ends after the error with no "was removed" part, and the directory is never reached.
  t.faultyFiles.failing = t.installed.launchdPlist();
  request();
  t.dispatch.advance(10s);
  EXPECT_EQ(replies[0], "The helper's files could not be removed: Operation not permitted");
  EXPECT_TRUE(present(t.installed.directory()));
  EXPECT_THAT(t.tools.runs, IsEmpty());
}

TEST_F(UninstallTest, SecondRequestQueuedBehindASuccessfulOneFindsNothingInstalled) {
  t.install();
  request();
  // Both requests are queued before either runs. The second is served after the first has removed
  // the plist but before the delayed exit, so it finds nothing installed and schedules no second
  // exit.
  request();
  t.dispatch.advance(1s);
  EXPECT_THAT(replies, ElementsAre(std::nullopt, std::string(HelperService::kNotInstalledReply)));
  EXPECT_EQ(t.exits.size(), 1u);
}

TEST_F(UninstallTest, WaitsBehindQueuedSnapshotRequests) {
  t.install();
  std::vector<std::string> order;
  service->fetchSnapshot([&](const std::optional<std::string>&) { order.push_back("snapshot"); });
  service->fetchSnapshot([&](const std::optional<std::string>&) { order.push_back("snapshot"); });
  service->uninstall([&](const std::optional<std::string>&) { order.push_back("uninstall"); });
  // Uninstalling does not close the queue: a snapshot requested after it is still served in the
  // time before the helper ends.
  service->fetchSnapshot([&](const std::optional<std::string>&) { order.push_back("snapshot"); });
  t.dispatch.runUntilIdle();
  EXPECT_THAT(order, ElementsAre("snapshot", "snapshot", "uninstall", "snapshot"));
}

// The removals never follow a symbolic link out of their location.
TEST_F(UninstallTest, LinksAreRemovedNotFollowed) {
  // Installed without a plist, so that its path is free for the link; symlink fails if the name is
  // already taken.
  t.install(/*plist=*/false, /*directory=*/true);
  const std::string outside = t.home + "/outside";
  ::mkdir(outside.c_str(), 0700);
  ::close(::open((outside + "/precious").c_str(), O_CREAT | O_WRONLY, 0600));
  // The plist is a link to a file elsewhere; the directory holds a link to a
  // directory elsewhere.
  ASSERT_EQ(::symlink((outside + "/precious").c_str(), t.installed.launchdPlist().c_str()), 0);
  // Both links lead to the same file outside, one directly and one through its directory. Its
  // survival at the end therefore covers the single-file removal and the recursive one.
  ASSERT_EQ(::symlink(outside.c_str(), (t.installed.directory() + "/data").c_str()), 0);
  request();
  t.dispatch.advance(1s);
  EXPECT_THAT(replies, ElementsAre(std::nullopt));
  EXPECT_FALSE(present(t.installed.launchdPlist()));
  EXPECT_FALSE(present(t.installed.directory()));
  EXPECT_TRUE(present(outside + "/precious"));
}

// The user's own directories on the way to the two locations may be links:
// they are followed, and the locations behind them go, the links stay.
TEST_F(UninstallTest, LinkedParentDirectoriesAreFollowed) {
  // The first two cases move the parent of one location each; the third moves the directory above
  // both.
  for (const std::string linked :
       {"Library/LaunchAgents", "Library/Application Support", "Library"}) {
    SCOPED_TRACE(linked);
    // Each case needs a fresh home, because the rename changes its layout, so the fixture's own
    // platform is not used.
    TestPlatform p;
    p.install();
    const std::string elsewhere = p.home + "/elsewhere";
    // The real directory moves away and a link takes its old name. The installed paths are spelled
    // as before but now pass through the link.
    ASSERT_EQ(::rename((p.home + "/" + linked).c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (p.home + "/" + linked).c_str()), 0);
    std::vector<std::optional<std::string>> got;
    // The pointer returned by makeService is dropped at the end of this statement. The service
    // lives on because the queued work holds it through shared_from_this, and the delayed step
    // takes over that hold.
    p.makeService()->uninstall([&](std::optional<std::string> m) { got.push_back(std::move(m)); });
    p.dispatch.advance(1s);
    EXPECT_THAT(got, ElementsAre(std::nullopt));
    EXPECT_FALSE(present(p.installed.launchdPlist()));
    EXPECT_FALSE(present(p.installed.directory()));
    EXPECT_TRUE(present(p.home + "/" + linked)) << "the link itself stays";
    EXPECT_TRUE(present(elsewhere));
    EXPECT_EQ(p.exits.size(), 1u);
  }
}

// Existence follows links, as the platform's does: a plist that is a link to
// nothing is not an installed copy.
TEST_F(UninstallTest, ADanglingLinkForThePlistIsNotInstalled) {
  t.install(/*plist=*/false, /*directory=*/true);
  ASSERT_EQ(::symlink((t.home + "/missing").c_str(), t.installed.launchdPlist().c_str()), 0);
  request();
  t.dispatch.advance(1s);
  EXPECT_THAT(replies, ElementsAre(std::string(HelperService::kNotInstalledReply)));
  // present counts the dangling link as there, so it looks at the link itself, whereas the
  // existence test in uninstall follows the link and finds nothing.
  EXPECT_TRUE(present(t.installed.launchdPlist()));
  EXPECT_TRUE(present(t.installed.directory() + "/sensor-helper"));
  EXPECT_THAT(t.tools.runs, IsEmpty());
}

// Something mounted inside the support directory is not the helper's: the
// removal stops there with a message and the files behind the mount stay.
// Binding needs the right to mount.
TEST_F(UninstallTest, AMountInsideTheSupportDirectoryStopsTheRemoval) {
  t.install();
  const std::string outside = t.home + "/outside";
  const std::string mountPoint = t.installed.directory() + "/data";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  ::close(::open((outside + "/precious").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
  // The mount is tried only when running as root, since the first condition cuts the second short.
  // A refused mount also skips the test.
  if (::geteuid() != 0 ||
      testing_support::run({"/usr/bin/mount", "--bind", outside, mountPoint}).exitStatus != 0) {
    GTEST_SKIP() << "binding a directory needs the right to mount";
  }
  request();
  t.dispatch.advance(1s);
  // Unmounted as soon as the removal has run and before the results are checked, so that the mount
  // does not stay behind in the temporary home.
  testing_support::run({"/usr/bin/umount", mountPoint});
  // The error names the mount point and not the support directory, so the check must go down into
  // the directory's entries instead of looking only at its top.
  EXPECT_THAT(replies, ElementsAre("The helper's files could not be removed: " + mountPoint +
                                   ": on another file system; nothing removed"));
  EXPECT_TRUE(present(outside + "/precious"));
  EXPECT_TRUE(present(t.installed.directory() + "/sensor-helper"));
  EXPECT_TRUE(present(t.installed.launchdPlist())) << "nothing removed: the plist neither";
  EXPECT_THAT(t.tools.runs, IsEmpty());
  EXPECT_THAT(t.exits, IsEmpty());
}

// What can be known to stop the removal is found before anything goes: either
// location refused by the check leaves both in place, and the reply says so.
TEST(UninstallCheck, ALocationThatCannotGoLeavesBothInPlace) {
  for (const bool plist : {true, false}) {
    TestPlatform t;
    t.install();
    const std::string refused = plist ? t.installed.launchdPlist() : t.installed.directory();
    SCOPED_TRACE(refused);
    // This makes the check refuse the location, where the failing field used above makes the
    // removal fail. With the directory refused, the plist has already passed its check, yet it
    // stays, because no removal starts until both have passed.
    t.faultyFiles.refused = refused;
    std::vector<std::optional<std::string>> replies;
    t.makeService()->uninstall([&](const std::optional<std::string>& m) { replies.push_back(m); });
    t.dispatch.advance(1s);
    EXPECT_THAT(replies, ElementsAre("The helper's files could not be removed: " + refused +
                                     ": Permission denied; nothing removed"));
    EXPECT_TRUE(present(t.installed.launchdPlist()));
    EXPECT_TRUE(present(t.installed.directory() + "/sensor-helper"));
    EXPECT_THAT(t.tools.runs, IsEmpty());
    EXPECT_THAT(t.exits, IsEmpty());
  }
}

// On real files: an immutable or append-only entry inside the support
// directory stops the removal before anything goes. Marking files needs the
// right to (and a file system that keeps the marks).
TEST(UninstallCheck, AnImmutableFileInsideLeavesEverythingInPlace) {
  for (const char* mark : {"+i", "+a"}) {
    TestPlatform t;
    t.install();
    const std::string marked = t.installed.directory() + "/sensor-helper";
    if (testing_support::run({"/usr/bin/chattr", mark, marked}).exitStatus != 0) {
      // The skip returns from the whole test, so when the first mark cannot be set the second is
      // not tried.
      GTEST_SKIP() << "marking a file immutable needs the right to";
    }
    std::vector<std::optional<std::string>> replies;
    t.makeService()->uninstall([&](const std::optional<std::string>& m) { replies.push_back(m); });
    t.dispatch.advance(1s);
    // The mark is taken off again before the platform goes, as a marked file cannot be deleted,
    // not even by root. The second character of the mark picks the option: "+i" is undone by "-i",
    // "+a" by "-a".
    testing_support::run({"/usr/bin/chattr", mark[1] == 'i' ? "-i" : "-a", marked});
    EXPECT_THAT(replies, ElementsAre("The helper's files could not be removed: " + marked +
                                     ": immutable or append-only; nothing removed"))
        << mark;
    EXPECT_TRUE(present(t.installed.launchdPlist())) << mark;
    EXPECT_TRUE(present(marked)) << mark;
    EXPECT_THAT(t.exits, IsEmpty()) << mark;
  }
}

// The locations come from the home directory normalised: a trailing "/" or
// repeated ones still name the installed copy, which goes; a "." or ".."
// component slipped into the home is refused and nothing goes.
TEST(UninstallHome, PathsComeFromTheNormalisedHomeDirectory) {
  struct Case {
    // A function and not a string, because the real home is known only once each case has made its
    // platform.
    std::string (*home)(const std::string& real);
    bool removed;
  };
  // Each spelling leads to the same real directory. For a home of /tmp/x the last case gives
  // /tmp/x/../x, which the system resolves to /tmp/x, so the refusal depends on the spelling and
  // not on a missing file.
  const Case cases[] = {
      {[](const std::string& h) { return h; }, true},
      {[](const std::string& h) { return h + "/"; }, true},
      {[](const std::string& h) { return h + "//"; }, true},
      {[](const std::string& h) { return "/" + h; }, true},
      {[](const std::string& h) { return h + "/."; }, false},
      {[](const std::string& h) { return h + "/./"; }, false},
      {[](const std::string& h) { return h + "/../" + h.substr(h.rfind('/') + 1); }, false},
  };
  for (const Case& c : cases) {
    TestPlatform t;
    t.install();
    const InstalledFiles installed(c.home(t.home));
    SCOPED_TRACE(c.home(t.home));
    // Put together by hand so that the service gets the locations from the altered home, while
    // t.installed keeps the plain paths for the checks below.
    HelperService::Platform platform = {
        t.smc,      t.hid,
        t.dispatch, t.faultyFiles,
        t.tools,    installed,
        501,        [&t](int status) {
                                          t.exits.push_back({status, t.dispatch.now()}); }};
    auto service = std::make_shared<HelperService>(platform);
    std::vector<std::optional<std::string>> replies;
    service->uninstall([&](std::optional<std::string> m) { replies.push_back(std::move(m)); });
    t.dispatch.advance(1s);
    ASSERT_EQ(replies.size(), 1u);
    if (c.removed) {
      EXPECT_EQ(replies[0], std::nullopt);
      EXPECT_FALSE(present(t.installed.launchdPlist()));
      EXPECT_FALSE(present(t.installed.directory()));
      EXPECT_EQ(t.exits.size(), 1u);
    } else {
      ASSERT_TRUE(replies[0].has_value());
      // The reply is the failed-removal one and not the not-installed one: the plist was found
      // through the odd spelling, and the refusal came afterwards.
      EXPECT_THAT(*replies[0], ::testing::StartsWith(HelperService::kRemovalFailedReply));
      EXPECT_THAT(*replies[0], ::testing::HasSubstr("refused"));
      EXPECT_TRUE(present(t.installed.launchdPlist()));
      EXPECT_TRUE(present(t.installed.directory() + "/sensor-helper"));
      EXPECT_THAT(t.exits, IsEmpty());
    }
  }
}

TEST(InstalledFilesTest, LocationsHaveNoEmptyComponentsWhateverTheSlashes) {
  const std::string plist = "/Library/LaunchAgents/" + kId + ".plist";
  const std::string directory = "/Library/Application Support/" + kId;
  // The root directory has an empty base, so that adding "/Library/..." gives one leading slash
  // and not two. Dot components are kept as they are, which leaves them for the removal to refuse.
  const std::pair<const char*, const char*> cases[] = {
      {"/", ""},
      {"//", ""},
      {"/home/u", "/home/u"},
      {"/home/u/", "/home/u"},
      {"//home//u//", "/home/u"},
      {"/home/./u", "/home/./u"},
      {"/home/../u/", "/home/../u"},
  };
  for (const auto& [home, base] : cases) {
    SCOPED_TRACE(home);
    const InstalledFiles installed(home);
    // An empty base is the root, and there home() must still give "/". For "//home//u//" the base
    // is /home/u, so the plist is under /home/u/Library/LaunchAgents.
    EXPECT_EQ(installed.home(), *base ? std::string(base) : std::string("/"));
    EXPECT_EQ(installed.launchdPlist(), base + plist);
    EXPECT_EQ(installed.directory(), base + directory);
  }
}

}  // namespace

}  // namespace sensor_helper
