// sensorctl: the app's side of the helper, for people, scripts and tests.
//
//   sensorctl [show] [--json]          fetch one snapshot and show it
//   sensorctl watch [--interval SECONDS] [--count N] [--json]
//                                      refresh until interrupted (or N times)
//   sensorctl metrics                  one snapshot in the Prometheus text format
//   sensorctl check FILE|-             validate a snapshot document
//   sensorctl uninstall                ask the helper to remove itself
//
// Exit statuses: see kHelp below (the README and the man page say the same).
#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/metrics_text.h"
#include "client/snapshot_table.h"
#include "client/terminal.h"
#include "client/text_escape.h"
#include "client/watch_screen.h"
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
  kWriteFailed = 11,
  kBusy = 12,
};

constexpr auto kReplyTimeout = std::chrono::seconds(10);
constexpr double kMinInterval = 0.05;
constexpr double kMaxInterval = 3600;
constexpr double kDefaultInterval = 2;
constexpr std::size_t kWatchWindow = 30;
// A snapshot document is one reply; no reply is larger than a frame.
constexpr std::size_t kLargestDocument = 1 << 20;

constexpr const char* kHelp =
    "usage: sensorctl [show] [--json]\n"
    "       sensorctl watch [--interval SECONDS] [--count N] [--json]\n"
    "       sensorctl metrics\n"
    "       sensorctl check FILE|-\n"
    "       sensorctl uninstall\n"
    "       sensorctl --help | --version\n"
    "\n"
    "The app's side of the hardware-monitoring helper: fetches snapshots from it\n"
    "over its service and shows them. Only a helper of this user whose code is\n"
    "signed as the helper is believed.\n"
    "\n"
    "  show            one snapshot as a table (the default command)\n"
    "    --json        the document as received instead\n"
    "  watch           refresh until interrupted, with a sparkline of each reading\n"
    "    --interval SECONDS\n"
    "                  time between refreshes, 0.05 to 3600 (default 2)\n"
    "    --count N     stop after N refreshes (N >= 1)\n"
    "    --json        one compact document per line (JSON Lines)\n"
    "  metrics         one snapshot in the Prometheus text exposition format\n"
    "  check FILE|-    validate a snapshot document (- reads standard input)\n"
    "  uninstall       ask the helper to remove itself\n"
    "  --              ends the options; what follows is an operand\n"
    "Options may come before the command or after it.\n"
    "\n"
    "Exit status: 0 done; 1 a document that does not read (check); 2 usage;\n"
    "3 the helper is not running; 4 refused by the helper; 5 a reply that does\n"
    "not decode; 6 the helper had no snapshot to give; 7 no reply in time;\n"
    "8 the helper declined to uninstall; 9 the helper closed the connection\n"
    "without a reply; 10 the process serving the socket is not the helper;\n"
    "11 an output write failed; 12 the helper is busy (its connections and\n"
    "queue are full). watch ends 0 once any snapshot was shown.\n";

// ---- Output: every write is checked; a failed one ends with kWriteFailed.

bool writeFailed = false;

void out(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    writeFailed = true;
  }
}

// Flushes standard output; false (after saying so, unless the reader has
// gone away) when anything written to it was lost.
bool flushOut() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || writeFailed) {
    const int error = errno;
    if (error != EPIPE) {
      std::fprintf(stderr, "sensorctl: cannot write standard output: %s\n", std::strerror(error));
    }
    writeFailed = true;
    return false;
  }
  return true;
}

int finish(int status) { return flushOut() ? status : kWriteFailed; }

int usageError(const std::string& mistake) {
  std::fprintf(stderr, "sensorctl: %s\nTry 'sensorctl --help' for more information.\n",
               escapeControlCharacters(mistake).c_str());
  return kUsage;
}

// ---- Requests: one connection to the helper, reused while it lasts.

struct Answer {
  Status status = kOK;
  std::optional<std::string> value;
};

class HelperLink {
 public:
  HelperLink() : xpc_(platform::makeClientXPC()) {}
  ~HelperLink() { close(); }

  // One request on the current connection, or on a new one when there is
  // none or it has ended: the reply, or why there is none. The request is
  // tried once more on a new connection when the first try may have met a
  // helper that was going away: a connection that served earlier requests
  // and has ended unnoticed since (the helper went away between refreshes),
  // or one closed without a reply (it may have been waiting to be taken by a
  // helper that ended, and was closed with it).
  template <typename Send>
  Answer request(Send send) {
    const bool reused = connection_ && !*ended_;
    Answer answer = requestOnce(send);
    if ((reused && answer.status != kOK && answer.status != kTimedOut && answer.status != kBusy) ||
        answer.status == kClosed) {
      answer = requestOnce(send);
    }
    return answer;
  }

 private:
  // The request's deadline counts from before the connect, which is bounded
  // by the same time: a helper that takes no connection, or never answers,
  // is reported within kReplyTimeout.
  template <typename Send>
  Answer requestOnce(Send& send) {
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    if (!connection_ || *ended_) connect();
    auto ended = ended_;
    bool replied = false;
    Answer answer;
    send(*connection_, [&replied, &answer](std::optional<std::string> value) {
      answer.value = std::move(value);
      replied = true;
    });
    using Ending = platform::ClientConnection::Ending;
    // Ended already when the connect found no helper, a busy one or an
    // impostor: that is known before any wait.
    const auto over = [&] { return replied || *ended || connection_->ending() != Ending::none; };
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!xpc_->waitUntil(over, std::max(left, std::chrono::milliseconds::zero()))) {
      answer.status = kTimedOut;
      close();  // a later reply to this request must not be taken for another's
    } else if (!replied) {
      const Ending ending = connection_->ending();
      answer.status = ending == Ending::notRunning    ? kNotRunning
                      : ending == Ending::busy        ? kBusy
                      : ending == Ending::malformed   ? kUndecodable
                      : ending == Ending::notAdmitted ? kRefused
                      : ending == Ending::impostor    ? kImpostor
                                                      : kClosed;
      close();
    }
    return answer;
  }

  void connect() {
    close();
    connection_ = xpc_->connect(sensor_helper::HelperConstants::machServiceName);
    connection_->setCodeSigningRequirement(sensor_helper::HelperConstants::helperRequirement());
    ended_ = std::make_shared<bool>(false);
    connection_->setInvalidationHandler([ended = ended_] { *ended = true; });
    connection_->resume();
  }

  void close() {
    if (connection_) connection_->invalidate();
    connection_.reset();
  }

  std::unique_ptr<platform::XPC> xpc_;
  std::unique_ptr<platform::ClientConnection> connection_;
  std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
};

const char* describe(Status status) {
  switch (status) {
    case kNotRunning:
      return "the helper is not running (no one answers on its service)";
    case kRefused:
      return "refused by the helper: this program's signature is not admitted";
    case kClosed:
      return "the helper closed the connection without a reply";
    case kImpostor:
      return "the process serving the helper's service is not the helper (not of this user, or "
             "its code is not signed as the helper: a helper built here is signed with "
             "scripts/sign-dev.sh)";
    case kUndecodable:
      return "the helper's reply could not be read";
    case kNoData:
      return "the helper had no snapshot to give";
    case kTimedOut:
      return "no reply from the helper in time";
    case kBusy:
      return "the helper is busy: it takes no more connections for now";
    default:
      return "failed";
  }
}

// describe(), with what can be found out about the service's place when no
// one answers there (a runtime directory that cannot be used says why).
std::string explain(Status status) {
  if (status == kNotRunning) {
    if (auto absence = platform::serviceAbsence(sensor_helper::HelperConstants::machServiceName)) {
      return "the helper is not running: " + escapeControlCharacters(*absence) +
             " (no one answers on its service)";
    }
  }
  return describe(status);
}

// A document of another protocol is not read: a new protocolVersion means a
// change that this reader would misread (doc/snapshot_document.md).
std::optional<std::string> protocolMismatch(const sensor_helper::HelperSnapshot& snapshot) {
  if (snapshot.protocolVersion == sensor_helper::HelperConstants::protocolVersion)
    return std::nullopt;
  return "it is of protocol " + std::to_string(snapshot.protocolVersion) +
         "; this sensorctl reads protocol " +
         std::to_string(sensor_helper::HelperConstants::protocolVersion);
}

// Fetches and decodes one snapshot; on failure says why.
Status fetch(HelperLink& link, std::string* document, sensor_helper::HelperSnapshot* snapshot,
             std::string* why) {
  Answer answer = link.request(
      [](platform::ClientConnection& c, auto reply) { c.fetchSnapshot(std::move(reply)); });
  if (answer.status != kOK) {
    *why = explain(answer.status);
    return answer.status;
  }
  if (!answer.value) {
    *why = describe(kNoData);
    return kNoData;
  }
  std::string error;
  auto decoded = sensor_helper::readSnapshot(*answer.value, &error);
  if (!decoded) {
    *why = std::string(describe(kUndecodable)) + ": " + escapeControlCharacters(error);
    return kUndecodable;
  }
  if (auto mismatch = protocolMismatch(*decoded)) {
    *why = std::string(describe(kUndecodable)) + ": " + *mismatch;
    return kUndecodable;
  }
  *document = std::move(*answer.value);
  *snapshot = std::move(*decoded);
  return kOK;
}

// ---- Commands.

// Glyphs for the sparklines and the table's units: Unicode when the locale's
// character set is UTF-8, ASCII otherwise.
Glyphs localeGlyphs() {
  std::setlocale(LC_CTYPE, "");
  const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  std::setlocale(LC_CTYPE, "C");
  return utf8 ? Glyphs::unicode : Glyphs::ascii;
}

enum class Form { table, json, metrics };

int show(Form form) {
  HelperLink link;
  std::string document, why;
  sensor_helper::HelperSnapshot snapshot;
  const Status status = fetch(link, &document, &snapshot, &why);
  if (status != kOK) {
    std::fprintf(stderr, "sensorctl: %s\n", why.c_str());
    return status;
  }
  switch (form) {
    case Form::json:
      out(document);
      out("\n");
      break;
    case Form::table:
      out(formatSnapshotTable(snapshot, localeGlyphs()));
      break;
    case Form::metrics:
      out(formatMetrics(snapshot));
      break;
  }
  return finish(kOK);
}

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
    if (left <= std::chrono::steady_clock::duration::zero()) {
      const timespec none{0, 0};
      return std::max(::sigtimedwait(&signals, nullptr, &none), 0);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{
        static_cast<time_t>(seconds.count()),
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    const int signal = ::sigtimedwait(&signals, nullptr, &wait);
    if (signal > 0) return signal;
    if (errno != EINTR && errno != EAGAIN) return 0;
  }
}

// Where watch draws. On a terminal that takes control sequences: one screen
// in place, on the alternate screen while there is one (left again when this
// ends, however watch ends; a counted watch then shows its last screen
// again), fitted to the terminal's size. Elsewhere (a pipe,
// a file, a dumb terminal): one screen after another, and no control
// sequence; a dumb terminal's screens are cut to its width.
class WatchOutput {
 public:
  explicit WatchOutput(bool json)
      : controls_(json ? std::nullopt : terminalControls(STDOUT_FILENO)),
        terminal_(!json && ::isatty(STDOUT_FILENO) != 0) {
    if (controls_) out(controls_->enterAlternate);
    measure();
  }
  ~WatchOutput() { leaveAlternate(); }
  WatchOutput(const WatchOutput&) = delete;
  WatchOutput& operator=(const WatchOutput&) = delete;

  // Reads the terminal's size again (after SIGWINCH).
  void measure() {
    fit_ = {};
    if (!terminal_) return;
    if (auto size = terminalSize(STDOUT_FILENO)) {
      fit_.columns = size->columns;
      if (controls_) fit_.rows = size->rows;
    }
  }

  void draw(const WatchHistory& history, const WatchHeader& header, Glyphs glyphs) {
    out(controls_ ? std::string_view(controls_->clearScreen) : (drawn_ ? "\n" : ""));
    out(history.render(header, glyphs, fit_));
    drawn_ = true;
  }

  // At the end of a counted watch: the last screen stays visible, written
  // again below what the terminal showed before (only its width is fitted).
  void keepLast(const WatchHistory& history, const WatchHeader& header, Glyphs glyphs) {
    if (!controls_ || controls_->leaveAlternate.empty() || !drawn_) return;
    leaveAlternate();
    out(history.render(header, glyphs, {fit_.columns, 0}));
  }

 private:
  void leaveAlternate() {
    if (controls_ && !controls_->leaveAlternate.empty()) {
      out(controls_->leaveAlternate);
      std::fflush(stdout);
      controls_->leaveAlternate.clear();
    }
  }

  std::optional<TerminalControls> controls_;
  bool terminal_;
  ScreenFit fit_;
  bool drawn_ = false;
};

int watch(double intervalSeconds, long count, bool json) {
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
    next += interval;
    int signal = 0;
    while ((signal = sleepUntil(next, signals)) == SIGWINCH) {
      screen.measure();  // the same screen again, fitted to the new size
      if (anyShown && !json) {
        screen.draw(history, header, glyphs);
        if (!flushOut()) return kWriteFailed;
      }
    }
    if (signal != 0) break;
  }
  return anyShown ? kOK : lastFailure;
}

// Reads a document of at most kLargestDocument bytes; on failure says why.
std::optional<std::string> readDocument(const std::string& file, std::string* why) {
  int fd = STDIN_FILENO;
  if (file != "-") {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      *why = std::strerror(errno);
      return std::nullopt;
    }
    struct stat info {};
    const char* what = nullptr;
    if (::fstat(fd, &info) != 0) {
      what = "cannot be examined";
    } else if (S_ISDIR(info.st_mode)) {
      what = "is a directory, not a file";
    } else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
      what = "is a device, not a file";
    } else if (S_ISSOCK(info.st_mode)) {
      what = "is a socket, not a file";
    }
    if (what) {
      ::close(fd);
      *why = what;
      return std::nullopt;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // a FIFO is read as it comes
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = errno == EISDIR ? "is a directory, not a file" : std::strerror(errno);
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kLargestDocument) {
      *why = "larger than a snapshot document can be (1 MiB)";
      break;
    }
  }
  if (fd != STDIN_FILENO) ::close(fd);
  if (!why->empty()) return std::nullopt;
  return text;
}

int check(const std::string& file) {
  const std::string shown = file == "-" ? "standard input" : escapeControlCharacters(file);
  std::string why;
  auto text = readDocument(file, &why);
  if (!text) {
    std::fprintf(stderr, "sensorctl: %s: %s\n", shown.c_str(), why.c_str());
    return kInvalid;
  }
  std::string error;
  auto snapshot = sensor_helper::readSnapshot(*text, &error);
  if (snapshot) {
    if (auto mismatch = protocolMismatch(*snapshot)) error = *mismatch;
  }
  if (!snapshot || !error.empty()) {
    std::fprintf(stderr, "sensorctl: %s: %s\n", shown.c_str(),
                 escapeControlCharacters(error).c_str());
    return kInvalid;
  }
  out("valid snapshot document\n");
  return finish(kOK);
}

// What the installer laid out for this user, as far as the helper's uninstall
// removes it; the reply itself carries nothing on success.
std::vector<std::string> installedLocations() {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return {};
  const std::string id(sensor_helper::HelperConstants::helperIdentifier);
  const std::string base(home);
  return {base + "/Library/LaunchAgents/" + id + ".plist",
          base + "/Library/Application Support/" + id,
          base + "/.config/systemd/user/" + id + ".socket",
          base + "/.config/systemd/user/" + id + ".service"};
}

bool present(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

int uninstall() {
  std::vector<std::string> before;
  for (auto& location : installedLocations()) {
    if (present(location)) before.push_back(location);
  }
  HelperLink link;
  Answer answer = link.request(
      [](platform::ClientConnection& c, auto reply) { c.uninstall(std::move(reply)); });
  if (answer.status != kOK) {
    std::fprintf(stderr, "sensorctl: %s\n", explain(answer.status).c_str());
    return answer.status;
  }
  if (answer.value) {
    std::fprintf(stderr, "sensorctl: the helper did not remove itself: %s\n",
                 escapeControlCharacters(*answer.value).c_str());
    return kDeclined;
  }
  out("the helper removed itself\n");
  for (const auto& location : before) {
    // Files go before the reply; the service manager's units as the helper ends.
    const bool unit = location.find("/systemd/user/") != std::string::npos;
    if (unit || !present(location)) {
      out("  " + escapeControlCharacters(location) + (unit ? " (as it ends)\n" : "\n"));
    }
  }
  return finish(kOK);
}

// ---- The command line.

struct Option {
  std::string name;
  std::optional<std::string> value;  // for the options that take one
};

struct Arguments {
  std::vector<Option> options;        // in order
  std::vector<std::string> operands;  // everything else, and all after "--"
};

bool takesValue(const std::string& name) { return name == "--interval" || name == "--count"; }

// Splits the arguments after the command; "--name=value" and "--name value"
// are the same. An option that takes a value and has none gets no value.
Arguments split(const std::vector<std::string>& args) {
  Arguments parsed;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg == "-" || !arg.starts_with("-")) {
      parsed.operands.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (auto equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      parsed.options.push_back({arg.substr(0, equals), arg.substr(equals + 1)});
    } else if (takesValue(arg) && i + 1 < args.size()) {
      parsed.options.push_back({arg, args[++i]});
    } else {
      parsed.options.push_back({arg, std::nullopt});
    }
  }
  return parsed;
}

std::optional<double> parseInterval(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0) return std::nullopt;
  if (!(value >= kMinInterval && value <= kMaxInterval)) return std::nullopt;
  return value;
}

std::optional<long> parseCount(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < 1) return std::nullopt;
  return value;
}

int run(std::vector<std::string> args) {
  for (const auto& arg : args) {
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") {
      out(kHelp);
      return finish(kOK);
    }
    if (arg == "--version") {
      out("sensorctl " + std::string(sensor_helper::HelperConstants::helperVersion) +
          " (protocol " + std::to_string(sensor_helper::HelperConstants::protocolVersion) + ")\n");
      return finish(kOK);
    }
  }
  // The command is the first argument that is not an option or an option's
  // value, so options may come before it too (`sensorctl --json watch`).
  std::string command = "show";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg != "-" && arg.starts_with("-")) {
      if (takesValue(arg)) ++i;
      continue;
    }
    command = arg;
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  const Arguments parsed = split(args);
  const auto& options = parsed.options;
  const auto noOperands = [&]() -> std::optional<int> {
    if (parsed.operands.empty()) return std::nullopt;
    return usageError(command + ": unexpected argument '" + parsed.operands[0] + "'");
  };
  const auto unknownOption = [&](const std::string& option) {
    return usageError(command + ": unknown option '" + option + "'");
  };

  if (command == "show" || command == "metrics" || command == "uninstall") {
    if (auto error = noOperands()) return *error;
    bool json = false;
    for (const auto& option : options) {
      if (option.name == "--json" && !option.value && command == "show") {
        json = true;
      } else {
        return unknownOption(option.name);
      }
    }
    if (command == "uninstall") return uninstall();
    return show(command == "metrics" ? Form::metrics : json ? Form::json : Form::table);
  }
  if (command == "watch") {
    if (auto error = noOperands()) return *error;
    double interval = kDefaultInterval;
    long count = 0;  // until interrupted
    bool json = false;
    for (const auto& option : options) {
      if (option.name == "--json" && !option.value) {
        json = true;
        continue;
      }
      if (!takesValue(option.name)) return unknownOption(option.name);
      if (!option.value) return usageError("watch: " + option.name + " needs a value");
      if (option.name == "--interval") {
        auto parsedInterval = parseInterval(*option.value);
        if (!parsedInterval) {
          return usageError(
              "watch: --interval must be a number of seconds from 0.05 to 3600, not '" +
              *option.value + "'");
        }
        interval = *parsedInterval;
      } else {
        auto parsedCount = parseCount(*option.value);
        if (!parsedCount) {
          return usageError("watch: --count must be a whole number of at least 1, not '" +
                            *option.value + "'");
        }
        count = *parsedCount;
      }
    }
    return watch(interval, count, json);
  }
  if (command == "check") {
    if (!options.empty()) return unknownOption(options[0].name);
    if (parsed.operands.empty()) return usageError("check: needs a FILE (or - for standard input)");
    if (parsed.operands.size() > 1) {
      return usageError("check: unexpected argument '" + parsed.operands[1] + "'");
    }
    return check(parsed.operands[0]);
  }
  return usageError("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
