// For tests: HelperServiceTestPeer reaches what only tests may change in a
// service, and makeFirstSnapshotUnencodable makes a service's first snapshot
// hold a number JSON cannot represent, so that its reply fails to encode; later
// snapshots are the machine's own. Call it before the service serves any
// request; snapshots may then be gathered on any one thread at a time.
#pragma once

#include <atomic>
#include <limits>
#include <memory>

#include "helper/helper_service.h"

namespace sensor_helper {

class HelperServiceTestPeer {
 public:
  static void adjustSnapshots(HelperService& service,
                              std::function<void(sensor_helper::HelperSnapshot&)> adjust) {
    service.adjustSnapshot_ = std::move(adjust);
  }
};

inline void makeFirstSnapshotUnencodable(HelperService& service) {
  auto first = std::make_shared<std::atomic<bool>>(true);
  HelperServiceTestPeer::adjustSnapshots(service, [first](sensor_helper::HelperSnapshot& snapshot) {
    if (first->exchange(false)) {
      snapshot.sensors.at(0).celsius = std::numeric_limits<double>::quiet_NaN();
    }
  });
}

}  // namespace sensor_helper
