// For tests: a service whose first snapshot holds a number JSON cannot
// represent, so that its reply fails to encode; later snapshots are the
// machine's own. Safe to gather from any one thread at a time, the sensors
// queue's thread included.
#pragma once

#include <atomic>
#include <limits>

#include "helper/helper_service.h"

class UnencodableFirst : public HelperService {
 public:
  using HelperService::HelperService;

  HelperSnapshot gatherSnapshot() override {
    HelperSnapshot snapshot = HelperService::gatherSnapshot();
    if (first_.exchange(false)) {
      snapshot.sensors.at(0).celsius = std::numeric_limits<double>::quiet_NaN();
    }
    return snapshot;
  }

 private:
  std::atomic<bool> first_{true};
};
