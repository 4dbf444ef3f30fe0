// The snapshot request: gathered on the sensors queue, answered with the
// compact document or, when it cannot be encoded, with nothing.
#include "helper/helper_service.h"

void HelperService::fetchSnapshot(SnapshotReply reply) {
  queue->async([self = shared_from_this(), reply = std::move(reply)] {
    reply(writeSnapshot(self->gatherSnapshot(), JSONStyle::compact));
  });
}
