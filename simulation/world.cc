#include "simulation/world.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "contract/helper_constants.h"
#include "contract/helper_snapshot.h"
#include "helper/helper_service.h"
#include "platform/sim/machine_profile.h"
#include "platform/sim/memory_xpc.h"
#include "platform/sim/simulated_hid.h"
#include "platform/sim/simulated_smc.h"
#include "platform/sim/stepped_dispatch.h"
#include "platform/smc_param.h"

namespace simulation {

namespace {

using namespace std::chrono_literals;
using platform::Duration;

// The device faults a schedule can switch on and off: reads of these SMC keys
// fail (bits 0 to 3), the first HID temperature service gives no event (bit 4).
constexpr std::array<const char*, 4> kFailingKeys = {"TC0P", "F0Ac", "PSTR", "TG0P"};
constexpr unsigned kHIDBit = 1u << kFailingKeys.size();
constexpr unsigned kDeviceStates = kHIDBit << 1;
// A slow device takes this long per call.
constexpr Duration kSlowCall = 3ms;

constexpr std::uint32_t codeOf(const char* key) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(key[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(key[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(key[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(key[3]));
}

std::string seconds(Duration t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3fs", std::chrono::duration<double>(t).count());
  return text;
}

// The simulated SMC as the schedule has it: reads of the failing keys fail,
// and a slow device makes every call take time on the stepped clock.
class Device : public platform::KernelWrapper {
 public:
  Device(platform::Kernel& target, const unsigned& faults, const bool& slow,
         sim::SteppedDispatch* clock)
      : KernelWrapper(target), faults_(faults), slow_(slow), clock_(clock) {}

  int callStructMethod(Connection connection, std::uint32_t selector, const void* input,
                       std::size_t inputSize, void* output, std::size_t* outputSize) override {
    if (slow_ && clock_) clock_->elapse(kSlowCall);
    if ((faults_ & (kHIDBit - 1)) != 0 && input != nullptr && inputSize == sizeof(SMCParam)) {
      SMCParam request;
      std::memcpy(&request, input, sizeof request);
      if (request.data8 == SMCParam::readBytes) {
        for (std::size_t i = 0; i < kFailingKeys.size(); ++i) {
          if ((faults_ & (1u << i)) && request.key == codeOf(kFailingKeys[i])) {
            return SMCParam::kBadArgument;
          }
        }
      }
    }
    return KernelWrapper::callStructMethod(connection, selector, input, inputSize, output,
                                           outputSize);
  }

 private:
  const unsigned& faults_;
  const bool& slow_;
  sim::SteppedDispatch* clock_;
};

// The installed files, in memory: removal can be made to fail.
class Files : public platform::FileManager {
 public:
  bool exists(const std::string& path) override { return paths.count(path) > 0; }
  std::optional<std::string> remove(const std::string& path) override {
    if (failing) return path + ": Operation not permitted; nothing removed";
    paths.erase(path);
    return std::nullopt;
  }
  std::optional<std::string> checkRemovable(const std::string& path) override {
    if (failing) return path + ": Operation not permitted";
    return std::nullopt;
  }
  std::set<std::string> paths;
  bool failing = false;
};

class NoTools : public platform::Tools {
 public:
  void run(const std::string&, const std::vector<std::string>&) override {}
};

// What print mode gives for each device state: made once per thread, by a
// service of its own on devices of its own, as a fresh process would.
struct Expected {
  std::optional<sensor_helper::HelperSnapshot> snapshot;  // absent: nothing printed
  std::string matched;                                    // a reply already found equal to it
};

Expected& expectedFor(unsigned faults) {
  thread_local std::array<std::optional<Expected>, kDeviceStates> cache;
  auto& slot = cache[faults];
  if (!slot) {
    sim::SimulatedSMC smc(sim::defaultMachine());
    sim::SimulatedHID hid(sim::defaultMachine());
    if (faults & kHIDBit) hid.silentServices.insert(0);
    const bool slow = false;
    Device device(smc, faults, slow, nullptr);
    sim::SteppedDispatch dispatch;
    Files files;
    NoTools tools;
    const InstalledFiles installed("/home/user");
    HelperService service({device, hid, dispatch, files, tools, installed, 501, [](int) {}});
    slot.emplace();
    if (auto printed = HelperService::printedDocument(service.gatherSnapshot())) {
      slot->snapshot = sensor_helper::readSnapshot(*printed);
    }
  }
  return *slot;
}

}  // namespace

class World::State {
 public:
  State(WorldOptions options, Chooser& chooser, std::vector<std::string>* log)
      : options_(options),
        chooser_(chooser),
        log_(log),
        device_(smc_, faults_, slow_, &dispatch_),
        installed_("/home/user") {
    if (chooser_.below(4) != 0) files_.paths = {installed_.launchdPlist(), installed_.directory()};
    start();
  }

  ~State() { stopProcess(); }

  std::optional<std::string> step() {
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

  std::optional<std::string> finish() {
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

  // A process of the helper: a fresh service, listening.
  void start() {
    ended_ = false;
    taken_ = 0;
    lastOpen_ = 0;
    lastEmpty_ = dispatch_.now();
    uninstalledAt_.reset();
    service_ = std::make_shared<HelperService>(
        HelperService::Platform{device_, hid_, dispatch_, files_, tools_, installed_, 501,
                                [this](int status) { exited(status); }});
    listener_ = service_->startListener(xpc_);
    note(std::string("the helper starts, ") +
         (files_.paths.empty() ? "not installed" : "installed"));
  }

  // The process is gone, and with it its connections and queued work. The
  // service's blocks and the connections' handlers refer to the service and
  // to this state: they go first.
  void stopProcess() {
    firstClient_ += static_cast<int>(clients_.size());
    clients_.clear();
    dispatch_.discardPending();
    listener_.reset();
    service_.reset();
  }

  void note(const std::string& line) {
    if (log_) log_->push_back("t=" + seconds(dispatch_.now()) + " " + line);
  }

  void fail(const std::string& what) {
    if (!violation_) {
      violation_ = "at t=" + seconds(dispatch_.now()) + ": " + what;
      note("BROKEN: " + what);
    }
  }

  Client* pickClient(bool open) {
    std::size_t candidates = 0;
    for (auto& c : clients_) candidates += !open || !c.connection->invalidated();
    if (candidates == 0) return nullptr;
    std::size_t n = chooser_.below(static_cast<std::uint32_t>(candidates));
    for (auto& c : clients_) {
      if (open && c.connection->invalidated()) continue;
      if (n-- == 0) return &c;
    }
    return nullptr;
  }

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

  void act() {
    static constexpr std::array<std::uint32_t, kActions> kWeights = {3, 6, 1, 1, 2, 10, 3, 1};
    std::array<std::uint32_t, kActions> weights = kWeights;
    const bool anyOpen = std::any_of(clients_.begin(), clients_.end(),
                                     [](const Client& c) { return !c.connection->invalidated(); });
    if (clients_.size() >= options_.maxClients || !xpc_.listener()->taking()) weights[kConnect] = 0;
    if (!anyOpen)
      weights[kFetch] = weights[kUninstall] = weights[kInterrupt] = weights[kInvalidate] = 0;
    if (dispatch_.readyCount() == 0) weights[kRun] = 0;
    std::uint32_t total = 0;
    for (auto w : weights) total += w;
    std::uint32_t pick = chooser_.below(total);
    std::size_t action = 0;
    while (pick >= weights[action]) pick -= weights[action++];
    switch (static_cast<Action>(action)) {
      case kConnect:
        return doConnect();
      case kFetch:
      case kUninstall:
        return doSend(pickClient(true), action == kFetch);
      case kInterrupt: {
        Client* c = pickClient(false);
        note("client " + std::to_string(c->number) + " interrupted");
        return c->connection->interrupt();
      }
      case kInvalidate: {
        Client* c = pickClient(true);
        note("client " + std::to_string(c->number) + " ends (invalidated)");
        c->outstanding.clear();  // its replies have no one to go to
        return c->connection->invalidate();
      }
      case kRun:
        return doRun();
      case kTime:
        return doTime();
      case kDevice:
        return doDevice();
      case kActions:
        break;
    }
  }

  void doConnect() {
    Client c;
    c.number = firstClient_ + static_cast<int>(clients_.size());
    c.admitted = chooser_.below(4) != 0;
    c.connection = std::make_unique<sim::MemoryConnection>(
        nextIdentity_++,
        c.admitted ? std::string(sensor_helper::HelperConstants::appRequirement()) : "");
    note("client " + std::to_string(c.number) + " connects" +
         (c.admitted ? "" : " (refused peer)"));
    sim::MemoryListener& listener = *xpc_.listener();
    if (!listener.take(*c.connection)) fail("the delegate declined a connection");
    if (options_.offerTwice) listener.take(*c.connection);
    ++taken_;
    clients_.push_back(std::move(c));
  }

  void doSend(Client* c, bool fetch) {
    const int number = c->number;
    const auto onReply = [this, number, fetch](std::optional<std::string> value, bool reached) {
      reply(clients_[static_cast<std::size_t>(number - firstClient_)], fetch, std::move(value),
            reached);
    };
    const auto sent =
        fetch ? c->connection->fetchSnapshot(onReply) : c->connection->uninstall(onReply);
    note("client " + std::to_string(number) +
         (fetch ? " asks for a snapshot" : " asks to uninstall") +
         (sent == sim::MemoryConnection::Sent::delivered ? ""
          : sent == sim::MemoryConnection::Sent::refused ? ": refused, connection ends"
                                                         : ": not delivered"));
    if (sent == sim::MemoryConnection::Sent::delivered) {
      if (!c->admitted) fail("a request of a refused peer was delivered");
      c->outstanding.push_back({fetch});
    }
  }

  void doRun() {
    std::size_t readyQueues = 0;
    for (std::size_t q = 0; q < dispatch_.queueCount(); ++q) readyQueues += dispatch_.ready(q);
    std::size_t n = chooser_.below(static_cast<std::uint32_t>(readyQueues));
    for (std::size_t q = 0; q < dispatch_.queueCount(); ++q) {
      if (!dispatch_.ready(q) || n-- != 0) continue;
      note("queue " + dispatch_.label(q) + " runs a block");
      dispatch_.runFirst(q);
      return;
    }
  }

  void doTime() {
    static constexpr std::array<Duration, 5> kSteps = {1ms, 250ms, 2s, 15s, 29s};
    const std::uint32_t pick = chooser_.below(kSteps.size() + 2);
    if (pick >= kSteps.size()) {
      const auto next = dispatch_.nextDeadline();
      if (!next) return;
      note("time moves to the next deadline, " + seconds(*next));
      dispatch_.advanceToNextDeadline();
      return;
    }
    note("time moves by " + seconds(kSteps[pick]));
    dispatch_.elapse(kSteps[pick]);
  }

  void doDevice() {
    const std::uint32_t pick = chooser_.below(kFailingKeys.size() + 3);
    if (pick < kFailingKeys.size()) {
      faults_ ^= 1u << pick;
      note(std::string("SMC reads of ") + kFailingKeys[pick] +
           ((faults_ & (1u << pick)) ? " fail" : " work again"));
    } else if (pick == kFailingKeys.size()) {
      faults_ ^= kHIDBit;
      if (faults_ & kHIDBit) {
        hid_.silentServices.insert(0);
      } else {
        hid_.silentServices.erase(0);
      }
      note(std::string("the first HID service ") +
           ((faults_ & kHIDBit) ? "goes silent" : "answers again"));
    } else if (pick == kFailingKeys.size() + 1) {
      slow_ = !slow_;
      note(std::string("the SMC is ") + (slow_ ? "slow" : "fast again"));
    } else {
      files_.failing = !files_.failing;
      note(std::string("file removal ") + (files_.failing ? "fails" : "works again"));
    }
  }

  // A reply callback was called: `reached` is false when its connection had
  // ended for good by then (the machinery drops the reply).
  void reply(Client& c, bool fetch, std::optional<std::string> value, bool reached) {
    const std::string who = "client " + std::to_string(c.number);
    if (ended_) return fail("a reply after the process ended");
    if (!fetch && !value) {
      note("the helper has removed itself" + std::string(reached ? "; " + who + " is told" : ""));
      if (uninstalledAt_) return fail("a second successful uninstall reply");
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
      if (*value == expected.matched) return;
      if (sensor_helper::readSnapshot(*value) != expected.snapshot) {
        return fail(who + " got a snapshot that differs from print mode's: " + *value);
      }
      expected.matched = *value;
      return;
    }
    if (value) note(who + " is told: " + *value);
  }

  void exited(int status) {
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
    if (now < lastEmpty_ + HelperService::kIdleExitDelay) {
      fail("the process ended " + seconds(now - lastEmpty_) +
           " after the count last fell to zero, with no uninstall before");
    }
  }

  // After every step: the count and the set against what was taken.
  void check() {
    if (violation_) return;
    const auto& set = service_->liveConnections();
    int removed = 0;
    for (auto& c : clients_) {
      const bool in = set.count(c.connection->identity()) > 0;
      if (in && c.removed) fail("client " + std::to_string(c.number) + " was counted again");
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
    if (open == 0 && lastOpen_ != 0) lastEmpty_ = dispatch_.now();
    lastOpen_ = open;
  }

  // Runs every ready block and moves time to each next deadline until nothing
  // is left or the process ends.
  void drain() {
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

  WorldOptions options_;
  Chooser& chooser_;
  std::vector<std::string>* log_;
  unsigned faults_ = 0;
  bool slow_ = false;
  sim::SteppedDispatch dispatch_;
  sim::SimulatedSMC smc_{sim::defaultMachine()};
  sim::SimulatedHID hid_{sim::defaultMachine()};
  Device device_;
  Files files_;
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
  Duration lastEmpty_{0};
  std::optional<Duration> uninstalledAt_;
  bool ended_ = false;
  Duration endedAt_{0};
  std::optional<std::string> violation_;
};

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
