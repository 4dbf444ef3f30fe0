/*
 * Holds the helper to its promises from three sides: reply() judges each answer as it arrives,
 * exited() judges the moment and status of the process's end, and check() compares the service's
 * count and set with the world's own books after every step. They share the uninstall time and the
 * time the count last fell to zero, which decide whether an exit came too early.
 */
#include <string>

#include "contract/helper_snapshot.h"
#include "simulation/expected.h"
#include "simulation/world_state.h"

namespace sensor_helper {

namespace simulation {

using platform::Duration;

// A reply callback was called: `reached` is false when its connection had
// ended for good by then (the machinery drops the reply).
void World::State::reply(Client& c, bool fetch, std::optional<std::string> value, bool reached) {
  const std::string who = "client " + std::to_string(c.number);
  if (ended_) return fail("a reply after the process ended");
  if (!fetch && !value) {
    note("the helper has removed itself" + std::string(reached ? "; " + who + " is told" : ""));
    if (uninstalledAt_) return fail("a second successful uninstall reply");
    // Recorded before `reached` is looked at: an uninstall whose client has gone still happened,
    // and exited() needs its time to accept the exit that follows.
    uninstalledAt_ = dispatch_.now();
  }
  if (!reached) {
    if (fetch) fail("snapshot work ran for " + who + ", whose connection had ended");
    return;
  }
  if (!c.admitted) return fail(who + ", a refused peer, got a reply");
  if (c.outstanding.empty()) return fail(who + " got a reply it did not ask for");
  if (c.outstanding.front().fetch != fetch) return fail(who + " got a reply out of order");
  c.outstanding.pop_front();
  if (fetch) {
    Expected& expected = expectedFor(faults_);
    if (!expected.snapshot) {
      if (value) fail(who + " got a document where print mode prints none");
      return;
    }
    if (!value) return fail(who + " got the nil reply where print mode prints a document");
    // A text already found equal for these faults needs no second parsing.
    if (*value == expected.matched) return;
    if (sensor_helper::readSnapshot(*value) != expected.snapshot) {
      return fail(who + " got a snapshot that differs from print mode's: " + *value);
    }
    expected.matched = *value;
    return;
  }
  if (value) note(who + " is told: " + *value);
}

void World::State::exited(int status) {
  note("the process exits with status " + std::to_string(status));
  if (ended_) return fail("the process ended twice");
  ended_ = true;
  endedAt_ = dispatch_.now();
  if (status != 0) return fail("the process ended with status " + std::to_string(status));
  const Duration now = dispatch_.now();
  // After a successful uninstall the helper ends whoever is connected.
  if (uninstalledAt_ && now >= *uninstalledAt_ + HelperService::kUninstallExitDelay) return;
  if (service_->openConnections() != 0) {
    return fail("the process ended with a connection counted and no uninstall before");
  }
  // If the count fell to zero at 12 s, an exit at 41 s is reported as 29.000s, while one at 42 s
  // passes.
  if (now < lastEmpty_ + HelperService::kIdleExitDelay) {
    fail("the process ended " + seconds(now - lastEmpty_) +
         " after the count last fell to zero, with no uninstall before");
  }
}

// After every step: the count and the set against what was taken.
void World::State::check() {
  if (violation_) return;
  const auto& set = service_->liveConnections();
  int removed = 0;
  for (auto& c : clients_) {
    const bool in = set.count(c.connection->identity()) > 0;
    if (in && c.removed) fail("client " + std::to_string(c.number) + " was counted again");
    // Both flags only ever go from false to true. A connection taken but never seen in the set is
    // not removed, so the count below must still include it.
    if (in) c.counted = true;
    if (!in && c.counted) c.removed = true;
    removed += c.removed;
    if (c.connection->repeatedReplies() != 0) {
      fail("a reply callback of client " + std::to_string(c.number) + " was called twice");
    }
  }
  const int open = service_->openConnections();
  if (!ended_ && open != taken_ - removed) {
    fail("the helper counts " + std::to_string(open) + " open connections; " +
         std::to_string(taken_ - removed) + " were taken and not removed");
  }
  // Only a fall to zero sets the time; staying at zero does not restart the wait. Time must not
  // move between the fall and this check, or a punctual exit would look early.
  if (open == 0 && lastOpen_ != 0) lastEmpty_ = dispatch_.now();
  lastOpen_ = open;
}

}  // namespace simulation

}  // namespace sensor_helper
