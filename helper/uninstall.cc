// Self-uninstall: remove the launchd plist and the support directory, make
// pkgutil forget the package receipt, reply, then half a second later boot the
// launchd job out of the user's GUI domain and end.
#include "contract/helper_constants.h"
#include "helper/helper_service.h"

void HelperService::uninstall(UninstallReply reply) {
  queue_->async([self = shared_from_this(), reply = std::move(reply)] {
    auto& files = self->platform_.files;
    const InstalledFiles& installed = self->platform_.installed;
    if (!files.exists(installed.launchdPlist())) {
      reply(std::string(kNotInstalledReply));
      return;
    }
    for (const std::string* location : {&installed.launchdPlist(), &installed.directory()}) {
      if (!files.exists(*location)) continue;
      if (auto error = files.remove(installed.home(), *location)) {
        reply(kRemovalFailedReply + *error);
        return;
      }
    }
    self->platform_.tools.run("/usr/sbin/pkgutil", {"--volume", installed.home(), "--forget",
                                                    InstalledFiles::packageIdentifier()});
    reply(std::nullopt);
    self->platform_.dispatch.mainQueue().asyncAfter(kUninstallExitDelay, [self] {
      const std::string target = "gui/" + std::to_string(self->platform_.uid) + "/" +
                                 std::string(HelperConstants::helperIdentifier);
      self->platform_.tools.run("/bin/launchctl", {"bootout", target});
      self->platform_.exit(0);
    });
  });
}
