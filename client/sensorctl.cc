// sensorctl: the app's side of the helper, for people and tests.
//
//   sensorctl [show] [--json]          fetch one snapshot and show it
//   sensorctl watch [--interval SECONDS] [--count N]
//                                      refresh the table until interrupted (or N times)
//   sensorctl check FILE|-             validate a snapshot document
//   sensorctl uninstall                ask the helper to remove itself
//
// Exit status: 0 done; 1 the document does not read (check); 2 usage;
// 3 the helper is not running; 4 refused by the helper (it said so); 5 a reply
// that does not decode; 6 the helper had no snapshot to give; 7 no reply in
// time; 8 uninstall was declined; 9 the helper closed the connection without a
// reply; 10 the process serving the service is not the helper.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "client/snapshot_table.h"
#include "contract/helper_constants.h"
#include "platform/process.h"

namespace {

enum Status {
  kOK = 0,
  kInvalid = 1,
  kUsage = 2,
  kNotRunning = 3,
  kRefused = 4,
  kUndecodable = 5,
  kNoData = 6,
  kTimedOut = 7,
  kDeclined = 8,
  kClosed = 9,
  kImpostor = 10,
};

constexpr auto kReplyTimeout = std::chrono::seconds(10);

std::atomic<bool> interrupted{false};

int usage() {
  std::fputs(
      "usage: sensorctl [show] [--json]\n"
      "       sensorctl watch [--interval SECONDS] [--count N]\n"
      "       sensorctl check FILE|-\n"
      "       sensorctl uninstall\n",
      stderr);
  return kUsage;
}

// One request on a fresh connection: the reply, or why there is none.
struct Answer {
  Status status = kOK;
  std::optional<std::string> value;
};

template <typename Send>
Answer request(Send send) {
  auto xpc = platform::makeClientXPC();
  auto connection = xpc->connect(HelperConstants::machServiceName);
  connection->setCodeSigningRequirement(HelperConstants::helperRequirement());
  bool ended = false, replied = false;
  Answer answer;
  connection->setInvalidationHandler([&] { ended = true; });
  connection->resume();
  send(*connection, [&](std::optional<std::string> value) {
    answer.value = std::move(value);
    replied = true;
  });
  if (!xpc->waitUntil([&] { return replied || ended; }, kReplyTimeout)) {
    answer.status = kTimedOut;
  } else if (!replied) {
    using Ending = platform::ClientConnection::Ending;
    const Ending ending = connection->ending();
    answer.status = ending == Ending::notRunning    ? kNotRunning
                    : ending == Ending::malformed   ? kUndecodable
                    : ending == Ending::notAdmitted ? kRefused
                    : ending == Ending::impostor    ? kImpostor
                                                    : kClosed;
  }
  connection->invalidate();
  return answer;
}

const char* describe(Status status) {
  switch (status) {
    case kNotRunning: return "the helper is not running (no one answers on its service)";
    case kRefused: return "refused by the helper: this program's signature is not admitted";
    case kClosed: return "the helper closed the connection without a reply";
    case kImpostor: return "the process serving the helper's service is not the helper";
    case kUndecodable: return "the helper's reply could not be read";
    case kNoData: return "the helper had no snapshot to give";
    case kTimedOut: return "no reply from the helper in time";
    default: return "failed";
  }
}

// Fetches and decodes one snapshot; on failure says why.
Status fetch(std::string* document, HelperSnapshot* snapshot, std::string* why) {
  Answer answer = request([](platform::ClientConnection& c, auto reply) {
    c.fetchSnapshot(std::move(reply));
  });
  if (answer.status != kOK) {
    *why = describe(answer.status);
    return answer.status;
  }
  if (!answer.value) {
    *why = describe(kNoData);
    return kNoData;
  }
  std::string error;
  auto decoded = readSnapshot(*answer.value, &error);
  if (!decoded) {
    *why = std::string(describe(kUndecodable)) + ": " + error;
    return kUndecodable;
  }
  *document = std::move(*answer.value);
  *snapshot = std::move(*decoded);
  return kOK;
}

int show(bool json) {
  std::string document, why;
  HelperSnapshot snapshot;
  const Status status = fetch(&document, &snapshot, &why);
  if (status != kOK) {
    std::fprintf(stderr, "sensorctl: %s\n", why.c_str());
    return status;
  }
  if (json) {
    std::fwrite(document.data(), 1, document.size(), stdout);
    std::fputc('\n', stdout);
  } else {
    std::fputs(formatSnapshotTable(snapshot).c_str(), stdout);
  }
  return kOK;
}

int watch(double intervalSeconds, long count) {
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });
  const bool terminal = ::isatty(STDOUT_FILENO) != 0;
  for (long shown = 0; !interrupted && (count <= 0 || shown < count); ++shown) {
    std::string document, why, text;
    HelperSnapshot snapshot;
    if (fetch(&document, &snapshot, &why) == kOK) {
      text = formatSnapshotTable(snapshot);
    } else {
      text = "sensorctl: " + why + " (trying again)\n";
    }
    // On a terminal, one current table in place; elsewhere, one after another.
    std::fputs(terminal ? "\x1b[H\x1b[2J" : (shown > 0 ? "\n" : ""), stdout);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    if (count > 0 && shown + 1 >= count) break;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(intervalSeconds));
    while (!interrupted && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return kOK;
}

int check(const std::string& file) {
  std::string text;
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    FILE* in = std::fopen(file.c_str(), "rb");
    if (!in) {
      std::fprintf(stderr, "sensorctl: %s: %s\n", file.c_str(), std::strerror(errno));
      return kInvalid;
    }
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    std::fclose(in);
  }
  std::string error;
  if (!readSnapshot(text, &error)) {
    std::fprintf(stderr, "sensorctl: %s: %s\n", file == "-" ? "standard input" : file.c_str(),
                 error.c_str());
    return kInvalid;
  }
  std::puts("valid snapshot document");
  return kOK;
}

int uninstall() {
  Answer answer = request([](platform::ClientConnection& c, auto reply) {
    c.uninstall(std::move(reply));
  });
  if (answer.status != kOK) {
    std::fprintf(stderr, "sensorctl: %s\n", describe(answer.status));
    return answer.status;
  }
  if (answer.value) {
    std::fprintf(stderr, "sensorctl: the helper did not remove itself: %s\n", answer.value->c_str());
    return kDeclined;
  }
  std::puts("the helper removed itself");
  return kOK;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command = "show";
  if (!args.empty() && !args[0].starts_with("-")) {
    command = args[0];
    args.erase(args.begin());
  }
  if (command == "show") {
    if (args.empty()) return show(false);
    if (args.size() == 1 && args[0] == "--json") return show(true);
    return usage();
  }
  if (command == "watch") {
    double interval = 2.0;
    long count = 0;  // until interrupted
    for (std::size_t i = 0; i < args.size(); ++i) {
      const bool hasValue = i + 1 < args.size();
      char* end = nullptr;
      if (args[i] == "--interval" && hasValue) {
        interval = std::strtod(args[++i].c_str(), &end);
        if (*end != '\0' || !(interval >= 0.05 && interval <= 3600)) return usage();
      } else if (args[i] == "--count" && hasValue) {
        count = std::strtol(args[++i].c_str(), &end, 10);
        if (*end != '\0' || count < 1) return usage();
      } else {
        return usage();
      }
    }
    return watch(interval, count);
  }
  if (command == "check") {
    if (args.size() != 1) return usage();
    return check(args[0]);
  }
  if (command == "uninstall") {
    if (!args.empty()) return usage();
    return uninstall();
  }
  return usage();
}
