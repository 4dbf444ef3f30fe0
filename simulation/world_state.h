// World::State: everything a world (world.h) holds and does, for the files
// that make it up: world.cc (the process's life, stepping and finishing),
// world_actions.cc (the events a chooser picks) and world_checks.cc (the
// promises checked after each of them).
//
// Owned by its World; made, stepped and finished on one thread. A violation,
// once found, is kept: absent means no promise broken so far.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/helper_service.h"
#include "helper/installed_files.h"
#include "platform/sim/machine_profile.h"
#include "platform/sim/memory_xpc.h"
#include "platform/sim/simulated_hid.h"
#include "platform/sim/simulated_smc.h"
#include "platform/sim/stepped_dispatch.h"
#include "simulation/chooser.h"
#include "simulation/device.h"
#include "simulation/memory_files.h"
#include "simulation/no_tools.h"
#include "simulation/world.h"

namespace sensor_helper {

namespace simulation {

// A time as a world's log and messages show it ("1.250s").
std::string seconds(platform::Duration t);

class World::State {
 public:
  State(WorldOptions options, Chooser& chooser, std::vector<std::string>* log);
  ~State();

  std::optional<std::string> step();
  std::optional<std::string> finish();
  bool ended() const { return ended_; }

 private:
  struct Request {
    bool fetch;
  };
  struct Client {
    int number;
    bool admitted;
    std::unique_ptr<sim::MemoryConnection> connection;
    std::deque<Request> outstanding;
    bool counted = false;  // seen in the service's set
    bool removed = false;  // seen leaving it
  };

  enum Action {
    kConnect,
    kFetch,
    kUninstall,
    kInterrupt,
    kInvalidate,
    kRun,
    kTime,
    kDevice,
    kActions
  };

  // world.cc
  void start();
  void stopProcess();
  void note(const std::string& line);
  void fail(const std::string& what);
  void drain();

  // world_actions.cc
  Client* pickClient(bool open);
  void act();
  void doConnect();
  void doSend(Client* c, bool fetch);
  void doRun();
  void doTime();
  void doDevice();

  // world_checks.cc
  void reply(Client& c, bool fetch, std::optional<std::string> value, bool reached);
  void exited(int status);
  void check();

  WorldOptions options_;
  Chooser& chooser_;
  std::vector<std::string>* log_;
  unsigned faults_ = 0;
  bool slow_ = false;
  sim::SteppedDispatch dispatch_;
  sim::SimulatedSMC smc_{sim::defaultMachine()};
  sim::SimulatedHID hid_{sim::defaultMachine()};
  Device device_;
  MemoryFiles files_;
  NoTools tools_;
  InstalledFiles installed_;
  sim::MemoryXPC xpc_;
  std::shared_ptr<HelperService> service_;
  std::unique_ptr<platform::Listener> listener_;
  std::deque<Client> clients_;  // of the running process; numbered from firstClient_
  int firstClient_ = 0;
  platform::ConnectionIdentity nextIdentity_ = 1;
  int taken_ = 0;
  int lastOpen_ = 0;
  platform::Duration lastEmpty_{0};
  std::optional<platform::Duration> uninstalledAt_;
  bool ended_ = false;
  platform::Duration endedAt_{0};
  std::optional<std::string> violation_;
};

}  // namespace simulation

}  // namespace sensor_helper
