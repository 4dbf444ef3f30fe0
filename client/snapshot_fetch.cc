/*
 * Asks the helper for a snapshot over the link, decodes the reply and checks its protocol,
 * stopping at the first step that fails with that step's status and reason.
 */
#include "client/snapshot_fetch.h"

#include "client/text_escape.h"
#include "contract/helper_constants.h"

namespace sensor_helper {

namespace sensorctl {

std::optional<std::string> protocolMismatch(const sensor_helper::HelperSnapshot& snapshot) {
  if (snapshot.protocolVersion == sensor_helper::HelperConstants::protocolVersion)
    return std::nullopt;
  return "it is of protocol " + std::to_string(snapshot.protocolVersion) +
         "; this sensorctl reads protocol " +
         std::to_string(sensor_helper::HelperConstants::protocolVersion);
}

Status fetch(HelperLink& link, std::string* document, sensor_helper::HelperSnapshot* snapshot,
             std::string* why) {
  Answer answer = link.request(
      [](platform::ClientConnection& c, auto reply) { c.fetchSnapshot(std::move(reply)); });
  if (answer.status != kOK) {
    *why = explain(answer.status);
    return answer.status;
  }
  // A reply can arrive and still hold no document, which has a status of its own rather than
  // counting as a decoding error.
  if (!answer.value) {
    *why = describe(kNoData);
    return kNoData;
  }
  std::string error;
  auto decoded = sensor_helper::readSnapshot(*answer.value, &error);
  if (!decoded) {
    *why = std::string(describe(kUndecodable)) + ": " + escapeControlCharacters(error);
    return kUndecodable;
  }
  // Another protocol shares kUndecodable with a failed decode; only the text after the colon tells
  // them apart.
  if (auto mismatch = protocolMismatch(*decoded)) {
    *why = std::string(describe(kUndecodable)) + ": " + *mismatch;
    return kUndecodable;
  }
  *document = std::move(*answer.value);
  *snapshot = std::move(*decoded);
  return kOK;
}

}  // namespace sensorctl

}  // namespace sensor_helper
