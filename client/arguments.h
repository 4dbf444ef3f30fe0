// The command line of sensorctl after its command: options (in order, each
// with the value it was given, if any) and operands, and the readers of the
// options' values. Pure functions; absent means "not a valid value".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sensor_helper {

namespace sensorctl {

constexpr double kMinInterval = 0.05;
constexpr double kMaxInterval = 3600;
constexpr double kDefaultInterval = 2;

struct Option {
  std::string name;
  std::optional<std::string> value;  // for the options that take one
};

struct Arguments {
  std::vector<Option> options;        // in order
  std::vector<std::string> operands;  // everything else, and all after "--"
};

// True for the options that take a value.
bool takesValue(const std::string& name);

// Splits the arguments after the command; "--name=value" and "--name value"
// are the same. An option that takes a value and has none gets no value.
Arguments split(const std::vector<std::string>& args);

// A number of seconds from kMinInterval to kMaxInterval.
std::optional<double> parseInterval(const std::string& text);

// A whole number of at least 1.
std::optional<long> parseCount(const std::string& text);

}  // namespace sensorctl

}  // namespace sensor_helper
