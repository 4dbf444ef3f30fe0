/*
 * Opens and drops the connection that HelperLink's request code uses.
 */
#include "client/helper_link.h"

#include "contract/helper_constants.h"

namespace sensor_helper {

namespace sensorctl {

void HelperLink::connect() {
  close();
  connection_ = xpc_->connect(sensor_helper::HelperConstants::machServiceName);
  connection_->setCodeSigningRequirement(sensor_helper::HelperConstants::helperRequirement());
  // A new flag for each connection: an old connection's late invalidation then sets its own flag,
  // not this one's.
  ended_ = std::make_shared<bool>(false);
  connection_->setInvalidationHandler([ended = ended_] { *ended = true; });
  connection_->resume();
}

void HelperLink::close() {
  if (connection_) connection_->invalidate();
  connection_.reset();
}

}  // namespace sensorctl

}  // namespace sensor_helper
