// Writes a machine profile as C++ constant data (platform/sim/default_machine.h)
// from which the same MachineProfile can be made without parsing anything: the
// build compiles the default machine into the helper this way. A profile that does not load fails
// the build with its message.
//
// Usage: machine_source PROFILE.json OUTPUT.cc
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/sim/machine_profile.h"

namespace sensor_helper {

namespace {

using nlohmann::json;

// A C++ string literal for any bytes: printable ASCII as itself, everything
// else as a three-digit octal escape (which never runs into what follows).
std::string literal(const std::string& bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += c;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      out += escape;
    }
  }
  return out + "\"";
}

std::string number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// A C++ expression that makes `value`.
std::string expression(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "nlohmann::json(nullptr)";
    case json::value_t::boolean:
      return value.get<bool>() ? "nlohmann::json(true)" : "nlohmann::json(false)";
    case json::value_t::string:
      return "nlohmann::json(std::string(" + literal(value.get<std::string>()) + "))";
    case json::value_t::number_integer:
      return "nlohmann::json(std::int64_t{" + std::to_string(value.get<std::int64_t>()) + "})";
    case json::value_t::number_unsigned:
      return "nlohmann::json(std::uint64_t{" + std::to_string(value.get<std::uint64_t>()) + "u})";
    case json::value_t::number_float:
      return "nlohmann::json(" + number(value.get<double>()) + ")";
    case json::value_t::array: {
      std::string out = "nlohmann::json::array({";
      for (const auto& element : value) out += expression(element) + ", ";
      return out + "})";
    }
    case json::value_t::object: {
      std::string out = "nlohmann::json::object({";
      for (const auto& [name, member] : value.items()) {
        out += "{std::string(" + literal(name) + "), " + expression(member) + "}, ";
      }
      return out + "})";
    }
    default:
      return "nlohmann::json()";
  }
}

std::uint32_t code(const std::array<std::uint8_t, 4>& bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}

std::string source(const sim::MachineProfile& profile, const std::string& from) {
  std::ostringstream out;
  out << "// Generated from " << from << " by machine_source; do not edit.\n"
      << "#include \"platform/sim/default_machine.h\"\n\n"
      << "namespace sensor_helper::sim {\n\nnamespace {\n\n";
  out << "constexpr std::uint8_t kBytes[] = {\n";
  std::size_t count = 0;
  for (const auto& key : profile.smc) {
    for (const auto b : key.bytes) out << unsigned{b} << (++count % 24 == 0 ? ",\n" : ",");
  }
  out << "0};\n\nconstexpr ConstantKey kKeys[] = {\n";
  std::size_t first = 0;
  for (const auto& key : profile.smc) {
    out << "    {" << code(key.key) << "u, " << code(key.type) << "u, " << first << ", "
        << key.bytes.size() << ", " << key.size << ", " << unsigned{key.attributes} << ", "
        << (key.readable ? "true" : "false") << "},\n";
    first += key.bytes.size();
  }
  out << "};\n\n}  // namespace\n\n"
      << "ConstantMachine defaultMachineKeys() {\n"
      << "  return {kKeys, std::span(kBytes, " << first << ")};\n}\n\n"
      << "std::vector<MachineProfile::HIDService> defaultMachineServices() {\n"
      << "  std::vector<MachineProfile::HIDService> services;\n"
      << "  services.reserve(" << profile.hid.size() << ");\n";
  for (const auto& service : profile.hid) {
    out << "  services.push_back({"
        << (service.product ? expression(*service.product) : std::string("std::nullopt")) << ", "
        << (service.celsius ? "std::optional<double>(" + number(*service.celsius) + ")"
                            : std::string("std::nullopt"))
        << "});\n";
  }
  out << "  return services;\n}\n\n"
      << "std::string_view defaultMachineModel() { return " << literal(profile.model) << "; }\n\n"
      << "}  // namespace sensor_helper::sim\n";
  return out.str();
}

int run(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: machine_source PROFILE.json OUTPUT.cc\n");
    return 2;
  }
  std::string error;
  std::ifstream input(argv[1], std::ios::binary);
  std::ostringstream profileText;
  profileText << input.rdbuf();
  if (!input) {
    std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
    return 1;
  }
  const auto profile = sim::parseMachineProfile(profileText.str(), argv[1], &error);
  if (!profile) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const std::string text = source(*profile, argv[1]);
  // Written only when it changes, so that an unchanged machine rebuilds nothing.
  std::ifstream existing(argv[2], std::ios::binary);
  std::ostringstream old;
  old << existing.rdbuf();
  if (existing && old.str() == text) return 0;
  std::ofstream output(argv[2], std::ios::binary | std::ios::trunc);
  output << text;
  return output.good() ? 0 : 1;
}

}  // namespace

}  // namespace sensor_helper

int main(int argc, char** argv) { return sensor_helper::run(argc, argv); }
