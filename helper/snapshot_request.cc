// The snapshot request: gathered on the sensors queue, answered with the
// compact document or, when it cannot be encoded, with nothing.
#include "helper/helper_service.h"

void HelperService::fetchSnapshot(SnapshotReply reply) {
  fetchSnapshotWhile(nullptr, std::move(reply));
}

void HelperService::fetchSnapshotWhile(std::shared_ptr<const std::atomic<bool>> live,
                                       SnapshotReply reply) {
  queue_->async([self = shared_from_this(), live = std::move(live), reply = std::move(reply)] {
    if (live && !live->load()) return;  // its connection has ended: no one to answer
    reply(sensor_helper::writeSnapshot(self->gatherSnapshot(), sensor_helper::JSONStyle::compact));
  });
}
