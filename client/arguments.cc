/*
 * Sorts the command's arguments into options and operands in one pass, leaving option values as
 * raw text; the two parsers turn such text into a number or reject it whole.
 */
#include "client/arguments.h"

#include <cerrno>
#include <cstdlib>

namespace sensor_helper {

namespace sensorctl {

bool takesValue(const std::string& name) { return name == "--interval" || name == "--count"; }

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
      // The next argument is taken even when it starts with a dash, so "--interval -5" yields the
      // value "-5", not another option.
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
  // Written as a negated range so that NaN, which strtod accepts, fails too.
  if (!(value >= kMinInterval && value <= kMaxInterval)) return std::nullopt;
  return value;
}

std::optional<long> parseCount(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // "5x" stops at the x and is rejected; an overflow shows only in errno.
  if (text.empty() || *end != '\0' || errno != 0 || value < 1) return std::nullopt;
  return value;
}

}  // namespace sensorctl

}  // namespace sensor_helper
