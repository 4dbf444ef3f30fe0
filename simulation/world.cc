#include "simulation/world.h"

#include <cstdio>

#include "simulation/world_state.h"

namespace sensor_helper {

namespace simulation {

using platform::Duration;

std::string seconds(Duration t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3fs", std::chrono::duration<double>(t).count());
  return text;
}

World::State::State(WorldOptions options, Chooser& chooser, std::vector<std::string>* log)
    : options_(options),
      chooser_(chooser),
      log_(log),
      device_(smc_, faults_, slow_, &dispatch_),
      installed_("/home/user") {
  if (chooser_.below(4) != 0) files_.paths = {installed_.launchdPlist(), installed_.directory()};
  start();
}

World::State::~State() { stopProcess(); }

std::optional<std::string> World::State::step() {
  if (violation_) return violation_;
  if (ended_) {
    // The service manager starts the helper again for the next client.
    stopProcess();
    start();
  }
  act();
  check();
  return violation_;
}

std::optional<std::string> World::State::finish() {
  if (violation_) return violation_;
  // Let everything owed be answered: run every queue, let time pass.
  drain();
  if (!ended_) {
    for (auto& c : clients_) {
      if (c.admitted && !c.connection->invalidated() && !c.outstanding.empty()) {
        fail("client " + std::to_string(c.number) + " waits for " +
             std::to_string(c.outstanding.size()) + " replies that never come");
      }
    }
  }
  if (violation_) return violation_;
  // Every client goes; the helper must end.
  for (auto& c : clients_) {
    if (!c.connection->invalidated()) c.connection->invalidate();
  }
  check();
  const Duration allGone = dispatch_.now();
  drain();
  check();
  if (!violation_ && !ended_) {
    fail("every client has gone and everything has run, yet the process has not ended");
  }
  if (!violation_ && endedAt_ > allGone + HelperService::kIdleExitDelay) {
    fail("the process ended " + seconds(endedAt_ - allGone) + " after every client had gone");
  }
  return violation_;
}

// A process of the helper: a fresh service, listening.
void World::State::start() {
  ended_ = false;
  taken_ = 0;
  lastOpen_ = 0;
  lastEmpty_ = dispatch_.now();
  uninstalledAt_.reset();
  service_ = std::make_shared<HelperService>(
      HelperService::Platform{device_, hid_, dispatch_, files_, tools_, installed_, 501,
                              [this](int status) { exited(status); }});
  listener_ = service_->startListener(xpc_);
  note(std::string("the helper starts, ") + (files_.paths.empty() ? "not installed" : "installed"));
}

// The process is gone, and with it its connections and queued work. The
// service's blocks and the connections' handlers refer to the service and
// to this state: they go first.
void World::State::stopProcess() {
  firstClient_ += static_cast<int>(clients_.size());
  clients_.clear();
  dispatch_.discardPending();
  listener_.reset();
  service_.reset();
}

void World::State::note(const std::string& line) {
  if (log_) log_->push_back("t=" + seconds(dispatch_.now()) + " " + line);
}

void World::State::fail(const std::string& what) {
  if (!violation_) {
    violation_ = "at t=" + seconds(dispatch_.now()) + ": " + what;
    note("BROKEN: " + what);
  }
}

// Runs every ready block and moves time to each next deadline until nothing
// is left or the process ends.
void World::State::drain() {
  for (int guard = 0; guard < 100000 && !ended_ && !violation_; ++guard) {
    if (dispatch_.readyCount() > 0) {
      for (std::size_t q = 0; q < dispatch_.queueCount(); ++q) {
        if (dispatch_.ready(q)) {
          dispatch_.runFirst(q);
          break;
        }
      }
    } else if (!dispatch_.advanceToNextDeadline()) {
      return;
    }
    check();
  }
}

World::World(WorldOptions options, Chooser& chooser, std::vector<std::string>* log)
    : state_(std::make_unique<State>(options, chooser, log)) {}
World::~World() = default;

std::optional<std::string> World::step() { return state_->step(); }
std::optional<std::string> World::finish() { return state_->finish(); }
bool World::ended() const { return state_->ended(); }

std::optional<std::string> runSchedule(const WorldOptions& options, Chooser& chooser,
                                       std::size_t steps, std::vector<std::string>* log) {
  World world(options, chooser, log);
  for (std::size_t i = 0; i < steps && !chooser.exhausted(); ++i) {
    if (auto broken = world.step()) return broken;
  }
  return world.finish();
}

}  // namespace simulation

}  // namespace sensor_helper
