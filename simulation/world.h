// World: the helper's own service object (HelperService) on a simulated
// platform, every event of which a Chooser picks: clients that connect (as the
// app, or as a peer the requirement refuses), send requests, are interrupted
// or end; which serial queue runs its next block; when time moves; when the
// simulated SMC or HID fails a call or is slow; whether the uninstall finds the
// helper installed and can remove it. After every step it checks what the
// helper promises:
//
// - each request of an admitted client gets at most one reply, in the order
//   sent, and exactly one unless its connection ended for good or the process
//   ended; a snapshot reply is the document print mode gives for the same
//   device state, or the nil reply where that cannot be encoded;
// - a refused peer gets nothing; no snapshot work runs for a connection that
//   has ended for good; no reply callback is called twice;
// - each connection taken is counted once and removed once, never counted
//   again, and the count is that of connections taken and not yet removed;
// - the process ends only with status 0, only once, only with no connection
//   counted, and only 30 s after the count last fell to zero (or after start)
//   or 0.5 s after a successful uninstall reply, which comes at most once;
// - once everything has run and every client has gone, it has ended, no
//   later than 30 s after the last one left.
//
// A world is made, stepped and finished on one thread; it owns everything.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simulation/chooser.h"

namespace sensor_helper {

namespace simulation {

struct WorldOptions {
  std::size_t maxClients = 6;
  // A fault of the machinery, for showing that the checks catch a broken
  // count: every connection is offered to the delegate twice.
  bool offerTwice = false;
};

class World {
 public:
  // `log`, when given, receives one line per step that changed anything.
  World(WorldOptions options, Chooser& chooser, std::vector<std::string>* log = nullptr);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // One step of the schedule, then the checks. The first broken promise, if any.
  std::optional<std::string> step();
  // Lets every queue run and time pass until each owed reply has come, then
  // ends every client and lets the helper end; checks that it did.
  std::optional<std::string> finish();

  bool ended() const;

 private:
  class State;
  std::unique_ptr<State> state_;
};

// One schedule of `steps` steps from `chooser`, then finish(). The first
// broken promise, if any.
std::optional<std::string> runSchedule(const WorldOptions& options, Chooser& chooser,
                                       std::size_t steps, std::vector<std::string>* log = nullptr);

}  // namespace simulation

}  // namespace sensor_helper
