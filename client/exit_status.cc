/*
 * Turns a status into fixed text, and for the not-running case first asks the platform why the
 * service is absent. explain() falls back on describe(), whose strings are literals and need no
 * freeing.
 */
#include "client/exit_status.h"

#include "client/text_escape.h"
#include "contract/helper_constants.h"
#include "platform/process.h"

namespace sensor_helper {

namespace sensorctl {

const char* describe(Status status) {
  switch (status) {
    case kNotRunning:
      return "the helper is not running (no one answers on its service)";
    case kRefused:
      return "refused by the helper: this program's signature is not admitted";
    case kClosed:
      return "the helper closed the connection without a reply";
    case kImpostor:
      return "the process serving the helper's service is not the helper (not of this user, or "
             "its code is not signed as the helper: a helper built here is signed with "
             "scripts/sign-dev.sh)";
    case kUndecodable:
      return "the helper's reply could not be read";
    case kNoData:
      return "the helper had no snapshot to give";
    case kTimedOut:
      return "no reply from the helper in time";
    case kBusy:
      return "the helper is busy: it takes no more connections for now";
    // Reached by kOK, kInvalid, kUsage, kDeclined and kWriteFailed, which have no case above.
    default:
      return "failed";
  }
}

std::string explain(Status status) {
  if (status == kNotRunning) {
    // The cause found is escaped before it joins the message; when none is found, control falls
    // through to the plain text of describe().
    if (auto absence = platform::serviceAbsence(sensor_helper::HelperConstants::machServiceName)) {
      return "the helper is not running: " + escapeControlCharacters(*absence) +
             " (no one answers on its service)";
    }
  }
  return describe(status);
}

}  // namespace sensorctl

}  // namespace sensor_helper
