/*
 * Repeats fetch and display on a fixed schedule in one loop, which ends at the requested count, on
 * an interrupting signal or at a failed write. Signals are blocked and collected with sigtimedwait
 * between rounds, so the loop acts on them only there. Table output keeps a history that can be
 * redrawn on a resize, while JSON output writes each document straight out.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#include "client/exit_status.h"
#include "client/helper_link.h"
#include "client/locale_glyphs.h"
#include "client/sensorctl_commands.h"
#include "client/snapshot_fetch.h"
#include "client/standard_output.h"
#include "client/watch_output.h"
#include "client/watch_screen.h"

namespace sensor_helper {

namespace sensorctl {

namespace {

constexpr std::size_t kWatchWindow = 30;

std::string localTime() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  char text[32] = "";
  if (::localtime_r(&now, &parts)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// Waits until `deadline` or until one of `signals` arrives: the signal, or 0
// at the deadline. The signals are blocked for the life of watch, so none is
// lost between checks.
int sleepUntil(std::chrono::steady_clock::time_point deadline, const sigset_t& signals) {
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    // With the deadline already past, a zero timeout still collects a pending signal, so fetches
    // slower than the interval cannot hide an interrupt; -1 for none becomes 0.
    if (left <= std::chrono::steady_clock::duration::zero()) {
      const timespec none{0, 0};
      return std::max(::sigtimedwait(&signals, nullptr, &none), 0);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    // tv_nsec must stay below one second, so 2.5 s is split into 2 and 500000000.
    const timespec wait{
        static_cast<time_t>(seconds.count()),
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    const int signal = ::sigtimedwait(&signals, nullptr, &wait);
    if (signal > 0) return signal;
    // EAGAIN is the timeout and EINTR an interrupted wait; both go round again to measure what is
    // left.
    if (errno != EINTR && errno != EAGAIN) return 0;
  }
}

}  // namespace

int watch(double intervalSeconds, long count, bool json) {
  // Blocked before the link is made, since sigtimedwait needs that and threads started later
  // inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&signals, s);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);

  const Glyphs glyphs = localeGlyphs();
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(intervalSeconds));
  WatchOutput screen(json);
  HelperLink link;
  WatchHistory history(kWatchWindow);
  WatchHeader header{"", intervalSeconds};
  Status lastFailure = kOK;
  bool anyShown = false;
  auto next = std::chrono::steady_clock::now();
  for (long round = 1;; ++round) {
    std::string document, why;
    sensor_helper::HelperSnapshot snapshot;
    const Status status = fetch(link, &document, &snapshot, &why);
    const bool last = count > 0 && round >= count;
    if (status == kOK) {
      anyShown = true;
      if (json) {
        out(document);
        out("\n");
      } else {
        history.add(snapshot);
        header.time = localTime();
        screen.draw(history, header, glyphs);
      }
      if (!flushOut()) return kWriteFailed;
    } else {
      lastFailure = status;
      std::fprintf(stderr, "sensorctl: %s%s\n", why.c_str(), last ? "" : " (trying again)");
    }
    if (last) {
      if (anyShown && !json) {
        screen.keepLast(history, header, glyphs);
        if (!flushOut()) return kWriteFailed;
      }
      break;
    }
    // Counted from the previous deadline, not from now, so fetch time does not add up: at 2 s, a
    // fetch of 0.5 s leaves a wait of 1.5 s.
    next += interval;
    int signal = 0;
    // A resize redraws from history without a new fetch and then waits on for the same deadline.
    while ((signal = sleepUntil(next, signals)) == SIGWINCH) {
      screen.measure();  // the same screen again, fitted to the new size
      if (anyShown && !json) {
        screen.draw(history, header, glyphs);
        if (!flushOut()) return kWriteFailed;
      }
    }
    if (signal != 0) break;
  }
  // One shown snapshot makes the run a success even if later fetches failed; otherwise the latest
  // failure is the status.
  return anyShown ? kOK : lastFailure;
}

}  // namespace sensorctl

}  // namespace sensor_helper
