// HelperService's self-uninstall: remove the launchd plist and the support directory, make
// pkgutil forget the package receipt, reply, then half a second later boot the
// launchd job out of the user's GUI domain and end. On Linux, where the
// systemd user units play the launchd job's part, that step also disables,
// removes and stops them.
#include "contract/helper_constants.h"
#include "helper/helper_service.h"

namespace sensor_helper {

namespace {

// The units the installer wrote under ~/.config/systemd/user: disabled while
// their files still name what to disable, removed, forgotten by the manager,
// then the socket stopped without waiting (stopping it stops this process's
// service too). Without systemd or a user manager, systemctl fails and is
// passed over; the files go all the same.
void removeSystemdUnits(const HelperService::Platform& platform) {
  const std::string id(sensor_helper::HelperConstants::helperIdentifier);
  const std::string& home = platform.installed.home();
  const std::string systemctl = "/usr/bin/systemctl";
  platform.tools.run(systemctl, {"--user", "disable", id + ".socket"});
  const std::string unitStem = home + "/.config/systemd/user/" + id;
  for (const char* suffix : {".socket", ".service"}) {
    const std::string unit = unitStem + suffix;
    if (platform.files.exists(unit)) platform.files.remove(unit);
  }
  platform.tools.run(systemctl, {"--user", "daemon-reload"});
  platform.tools.run(systemctl, {"--user", "--no-block", "stop", id + ".socket"});
}

}  // namespace

void HelperService::uninstall(UninstallReply reply) {
  queue_->async([self = shared_from_this(), reply = std::move(reply)] {
    auto& files = self->platform_.files;
    const InstalledFiles& installed = self->platform_.installed;
    if (!files.exists(installed.launchdPlist())) {
      reply(std::string(kNotInstalledReply));
      return;
    }
    // Both locations are looked at before either goes, so that what can be
    // known to stop the removal leaves everything in place; the reply says
    // what went when the removal stopped all the same.
    const std::string* const locations[] = {&installed.launchdPlist(), &installed.directory()};
    for (const std::string* location : locations) {
      if (!files.exists(*location)) continue;
      if (auto error = files.checkRemovable(*location)) {
        reply(kRemovalFailedReply + *error + "; nothing removed");
        return;
      }
    }
    std::string removed;
    for (const std::string* location : locations) {
      if (!files.exists(*location)) continue;
      if (auto error = files.remove(*location)) {
        reply(kRemovalFailedReply + *error +
              (removed.empty() ? "" : "; " + removed + " was removed"));
        return;
      }
      removed += (removed.empty() ? "" : ", ") + *location;
    }
    self->platform_.tools.run("/usr/sbin/pkgutil", {"--volume", installed.home(), "--forget",
                                                    InstalledFiles::packageIdentifier()});
    reply(std::nullopt);
    self->platform_.dispatch.mainQueue().asyncAfter(kUninstallExitDelay, [self] {
      const std::string target = "gui/" + std::to_string(self->platform_.userID) + "/" +
                                 std::string(sensor_helper::HelperConstants::helperIdentifier);
      self->platform_.tools.run("/bin/launchctl", {"bootout", target});
      removeSystemdUnits(self->platform_);
      self->platform_.exit(0);
    });
  });
}

}  // namespace sensor_helper
