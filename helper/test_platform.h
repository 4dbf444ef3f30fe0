// What the helper's tests run on: the simulated default Mac, dispatch on a
// virtual clock, the real file manager on a temporary home, a tool runner that
// records what it would run and when, an exit that records its status, and
// connection objects whose handlers a test fires itself.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "helper/helper_service.h"
#include "platform/linux/posix_files.h"
#include "platform/sim/simulated_hid.h"
#include "platform/sim/simulated_smc.h"
#include "platform/sim/virtual_dispatch.h"

namespace sensor_helper {

namespace helper_testing {

// One recorded tool call. The virtual time in `at` lets a test tell pkgutil, run while the
// uninstall block executes, from launchctl, run only after kUninstallExitDelay.
struct ToolRun {
  std::string path;
  std::vector<std::string> arguments;
  platform::Duration at;
};

// Starts no process, so an uninstall under test leaves the machine's launchd jobs and package
// receipts alone.
class RecordingTools : public platform::Tools {
 public:
  explicit RecordingTools(sim::VirtualDispatch& dispatch) : dispatch_(dispatch) {}
  void run(const std::string& path, const std::vector<std::string>& arguments) override {
    runs.push_back({path, arguments, dispatch_.now()});
  }
  std::vector<ToolRun> runs;

 private:
  sim::VirtualDispatch& dispatch_;
};

// Fails the check or the removal of chosen paths.
class FaultyFiles : public platform::FileManager {
 public:
  explicit FaultyFiles(platform::FileManager& inner) : inner_(inner) {}
  bool exists(const std::string& path) override { return inner_.exists(path); }
  std::optional<std::string> remove(const std::string& path) override {
    // The whole path must match. The inner manager is not called, so what stands at the path stays
    // on disk.
    if (path == failing) return std::string("Operation not permitted");
    return inner_.remove(path);
  }
  std::optional<std::string> checkRemovable(const std::string& path) override {
    if (path == refused) return path + ": Permission denied";
    return inner_.checkRemovable(path);
  }
  std::string failing;  // removal fails, although the check passed
  std::string refused;  // the check fails

 private:
  platform::FileManager& inner_;
};

// Keeps what shouldAcceptNewConnection sets on it. Calling `invalidation` or `interruption` plays
// the end of a client; the service's block then still waits on the virtual main queue.
class FakeConnection : public platform::Connection {
 public:
  explicit FakeConnection(sim::VirtualDispatch& dispatch) : dispatch_(dispatch) {}
  platform::ConnectionIdentity identity() const override { return identity_; }
  void setCodeSigningRequirement(std::string r) override { requirement = std::move(r); }
  void setExportedInterface(platform::Interface i) override { interface = i; }
  void setExportedObject(std::shared_ptr<sensor_helper::HelperXPCProtocol> o) override {
    exported = std::move(o);
  }
  void setInvalidationHandler(std::function<void()> h) override { invalidation = std::move(h); }
  void setInterruptionHandler(std::function<void()> h) override { interruption = std::move(h); }
  void resume() override {
    resumed = true;
    // The service queues its opening block before it resumes the connection, so this count is at
    // least 1 after an accepted connection; 0 would mean that order was lost.
    pendingAtResume = dispatch_.pending();
  }

  std::optional<std::string> requirement;
  platform::Interface interface;
  std::shared_ptr<sensor_helper::HelperXPCProtocol> exported;
  std::function<void()> invalidation, interruption;
  bool resumed = false;
  std::size_t pendingAtResume = 0;

 private:
  // Shared by all fake connections, so each gets a number of its own: 1, 2, 3. The service tells
  // clients apart by this number alone.
  static inline platform::ConnectionIdentity next_ = 1;
  sim::VirtualDispatch& dispatch_;
  platform::ConnectionIdentity identity_ = next_++;
};

class FakeListener : public platform::Listener {
 public:
  void setDelegate(platform::ListenerDelegate* d) override { delegate = d; }
  void resume() override { resumed = true; }
  void suspend() override { resumed = false; }
  void finish(std::function<void()> done) override {
    resumed = false;
    // Held, not called: the test decides when finishing completes by calling `finished`.
    finished = std::move(done);
  }
  platform::ListenerDelegate* delegate = nullptr;
  bool resumed = false;
  std::function<void()> finished;
};

class FakeXPC : public platform::XPC {
 public:
  std::unique_ptr<platform::Listener> listener(std::string_view name) override {
    serviceName = name;
    auto made = std::make_unique<FakeListener>();
    // The caller owns the listener; `last` only observes it and dangles once the caller lets the
    // listener go.
    last = made.get();
    return made;
  }
  std::unique_ptr<platform::ClientConnection> connect(std::string_view) override { return nullptr; }
  bool waitUntil(const std::function<bool()>&, std::chrono::milliseconds) override { return false; }
  std::string serviceName;
  FakeListener* last = nullptr;
};

struct TestPlatform {
  // Goes through `files`, not `faultyFiles`, so a removal a test made fail cannot keep the
  // temporary home from being cleared.
  ~TestPlatform() { files->remove(home); }

  static std::string makeHome() {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/helper-home-XXXXXX";
    return ::mkdtemp(pattern);
  }

  HelperService::Platform platform() {
    return {smc,      hid,
            dispatch, faultyFiles,
            tools,    installed,
            501,      [this](int status) { exits.push_back({status, dispatch.now()}); }};
  }

  std::shared_ptr<HelperService> makeService() {
    return std::make_shared<HelperService>(platform());
  }

  // Lays out what the installer package would.
  void install(bool plist = true, bool directory = true) {
    ::mkdir((home + "/Library").c_str(), 0700);
    ::mkdir((home + "/Library/LaunchAgents").c_str(), 0700);
    ::mkdir((home + "/Library/Application Support").c_str(), 0700);
    // An empty file is enough: uninstall only asks whether the plist exists. Without it the reply
    // is kNotInstalledReply.
    if (plist) ::close(::open(installed.launchdPlist().c_str(), O_CREAT | O_WRONLY, 0644));
    if (directory) {
      ::mkdir(installed.directory().c_str(), 0755);
      ::close(::open((installed.directory() + "/sensor-helper").c_str(), O_CREAT | O_WRONLY, 0755));
    }
  }

  // Members are initialised in declaration order: `home` must precede `installed`, `dispatch`
  // precede `tools`, and `files` precede `faultyFiles`.
  std::string home = makeHome();
  sim::SimulatedSMC smc{sim::defaultMachine()};
  sim::SimulatedHID hid{sim::defaultMachine()};
  sim::VirtualDispatch dispatch;
  std::unique_ptr<platform::FileManager> files = host::makePosixFileManager();
  FaultyFiles faultyFiles{*files};
  RecordingTools tools{dispatch};
  InstalledFiles installed{home};
  // Status and virtual time of each exit: if the last client's closing is handled at 10 seconds,
  // the idle exit 30 seconds later adds status 0 at 40 seconds.
  std::vector<std::pair<int, platform::Duration>> exits;
};

}  // namespace helper_testing

}  // namespace sensor_helper
