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
//
// This file reads the command line and runs the command; each command is in
// sensorctl_<command>.cc, the connection to the helper in helper_link.h.
#include <cstdio>
#include <string>
#include <vector>

#include "client/arguments.h"
#include "client/exit_status.h"
#include "client/sensorctl_commands.h"
#include "client/standard_output.h"
#include "client/text_escape.h"
#include "contract/helper_constants.h"

namespace sensor_helper {

namespace sensorctl {

namespace {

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

int usageError(const std::string& mistake) {
  std::fprintf(stderr, "sensorctl: %s\nTry 'sensorctl --help' for more information.\n",
               escapeControlCharacters(mistake).c_str());
  return kUsage;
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

}  // namespace sensorctl

namespace {

int runProgram(int argc, char** argv) {
  return sensorctl::run(std::vector<std::string>(argv + 1, argv + argc));
}

}  // namespace

}  // namespace sensor_helper

int main(int argc, char** argv) { return sensor_helper::runProgram(argc, argv); }
