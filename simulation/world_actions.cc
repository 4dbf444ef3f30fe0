/*
 * Turns the chooser's draws into one event per step. act() weighs the kinds of event possible at
 * that moment and draws one; its handler then draws the details, such as which client, which queue
 * or how far time moves. Delivered requests are recorded with their client, for reply() to consume
 * in order. Recorded draws have meaning only by their position, so adding, dropping or reordering
 * a draw changes what a saved schedule does.
 */
#include <algorithm>
#include <array>
#include <string>

#include "contract/helper_constants.h"
#include "simulation/world_state.h"

namespace sensor_helper {

namespace simulation {

using namespace std::chrono_literals;
using platform::Duration;

// Counts the candidates first, so that a single draw can pick among them. With three clients of
// which the second has ended, `open` leaves two, and a draw of 1 lands on the third. Without
// candidates nothing is drawn.
World::State::Client* World::State::pickClient(bool open) {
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

void World::State::act() {
  static constexpr std::array<std::uint32_t, kActions> kWeights = {3, 6, 1, 1, 2, 10, 3, 1};
  std::array<std::uint32_t, kActions> weights = kWeights;
  const bool anyOpen = std::any_of(clients_.begin(), clients_.end(),
                                   [](const Client& c) { return !c.connection->invalidated(); });
  // Events impossible now get weight 0. Time and device keep 3 and 1, so the total is never below
  // 4.
  if (clients_.size() >= options_.maxClients || !xpc_.listener()->taking()) weights[kConnect] = 0;
  if (!anyOpen)
    weights[kFetch] = weights[kUninstall] = weights[kInterrupt] = weights[kInvalidate] = 0;
  if (dispatch_.readyCount() == 0) weights[kRun] = 0;
  std::uint32_t total = 0;
  for (auto w : weights) total += w;
  std::uint32_t pick = chooser_.below(total);
  // Takes each weight off the draw until the rest fits. With all weights in place (total 27), a
  // draw of 9 passes connect (3) and fetch (6) and lands at 0 on uninstall. A weight of 0 is
  // passed over.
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

void World::State::doConnect() {
  Client c;
  c.number = firstClient_ + static_cast<int>(clients_.size());
  c.admitted = chooser_.below(4) != 0;
  c.connection = std::make_unique<sim::MemoryConnection>(
      nextIdentity_++,
      c.admitted ? std::string(sensor_helper::HelperConstants::appRequirement()) : "");
  note("client " + std::to_string(c.number) + " connects" + (c.admitted ? "" : " (refused peer)"));
  sim::MemoryListener& listener = *xpc_.listener();
  if (!listener.take(*c.connection)) fail("the delegate declined a connection");
  if (options_.offerTwice) listener.take(*c.connection);
  // Counted once even when offered twice, so check() sees the service's count exceed it.
  ++taken_;
  clients_.push_back(std::move(c));
}

void World::State::doSend(Client* c, bool fetch) {
  // The callback keeps the number, not the pointer, and looks the client up when the reply comes.
  // Clients are only appended while a process lives, so with firstClient_ at 3, client 5 is at
  // index 2.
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

void World::State::doRun() {
  std::size_t readyQueues = 0;
  for (std::size_t q = 0; q < dispatch_.queueCount(); ++q) readyQueues += dispatch_.ready(q);
  std::size_t n = chooser_.below(static_cast<std::uint32_t>(readyQueues));
  for (std::size_t q = 0; q < dispatch_.queueCount(); ++q) {
    // `n` falls only at ready queues: with queues 0 and 2 ready, a draw of 1 skips 0 and runs 2.
    if (!dispatch_.ready(q) || n-- != 0) continue;
    note("queue " + dispatch_.label(q) + " runs a block");
    dispatch_.runFirst(q);
    return;
  }
}

void World::State::doTime() {
  static constexpr std::array<Duration, 5> kSteps = {1ms, 250ms, 2s, 15s, 29s};
  // Draws 0 to 4 take a fixed step; 5 and 6 both go to the next deadline.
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

void World::State::doDevice() {
  const std::uint32_t pick = chooser_.below(kFailingKeys.size() + 3);
  if (pick < kFailingKeys.size()) {
    // Flips one bit, so drawing the same key again undoes the fault. reply() picks the expected
    // document by these bits.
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

}  // namespace simulation

}  // namespace sensor_helper
