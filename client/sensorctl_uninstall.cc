#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/exit_status.h"
#include "client/helper_link.h"
#include "client/sensorctl_commands.h"
#include "client/standard_output.h"
#include "client/text_escape.h"
#include "contract/helper_constants.h"

namespace sensor_helper {

namespace sensorctl {

namespace {

// What the installer laid out for this user, as far as the helper's uninstall
// removes it; the reply itself carries nothing on success.
std::vector<std::string> installedLocations() {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return {};
  const std::string id(sensor_helper::HelperConstants::helperIdentifier);
  const std::string base(home);
  return {base + "/Library/LaunchAgents/" + id + ".plist",
          base + "/Library/Application Support/" + id,
          base + "/.config/systemd/user/" + id + ".socket",
          base + "/.config/systemd/user/" + id + ".service"};
}

bool present(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

int uninstall() {
  std::vector<std::string> before;
  for (auto& location : installedLocations()) {
    if (present(location)) before.push_back(location);
  }
  HelperLink link;
  Answer answer = link.request(
      [](platform::ClientConnection& c, auto reply) { c.uninstall(std::move(reply)); });
  if (answer.status != kOK) {
    std::fprintf(stderr, "sensorctl: %s\n", explain(answer.status).c_str());
    return answer.status;
  }
  if (answer.value) {
    std::fprintf(stderr, "sensorctl: the helper did not remove itself: %s\n",
                 escapeControlCharacters(*answer.value).c_str());
    return kDeclined;
  }
  out("the helper removed itself\n");
  for (const auto& location : before) {
    // Files go before the reply; the service manager's units as the helper ends.
    const bool unit = location.find("/systemd/user/") != std::string::npos;
    if (unit || !present(location)) {
      out("  " + escapeControlCharacters(location) + (unit ? " (as it ends)\n" : "\n"));
    }
  }
  return finish(kOK);
}

}  // namespace sensorctl

}  // namespace sensor_helper
