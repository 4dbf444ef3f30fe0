#include "tests/driver_trees.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "platform/applesmc/driver_kernel.h"

namespace sensor_helper {

namespace testing_support {

namespace {

using SMCKey = sim::MachineProfile::SMCKey;

std::array<std::uint8_t, 4> fourBytes(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; i < 4 && i < text.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(text[i]);
  }
  return bytes;
}

std::string text(const std::array<std::uint8_t, 4>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

SMCKey key(std::string_view name, std::string_view type, std::vector<std::uint8_t> bytes) {
  SMCKey entry;
  entry.key = fourBytes(name);
  entry.type = fourBytes(type);
  entry.size = static_cast<std::uint32_t>(bytes.size());
  entry.bytes = std::move(bytes);
  return entry;
}

std::vector<std::uint8_t> be16(std::uint16_t value) {
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::optional<std::uint16_t> firstTwo(const SMCKey& entry) {
  if (entry.bytes.size() < 2) return std::nullopt;
  return static_cast<std::uint16_t>((entry.bytes[0] << 8) | entry.bytes[1]);
}

long long number(std::string_view value) {
  while (!value.empty() && value.back() == '\n') value.remove_suffix(1);
  long long result = 0;
  std::from_chars(value.data(), value.data() + value.size(), result);
  return result;
}

const char* const kFanFiles[][2] = {
    {"_input", "Ac"}, {"_min", "Mn"}, {"_max", "Mx"}, {"_output", "Tg"}};

}  // namespace

DriverTree treeFromDump(std::string_view dump) {
  DriverTree tree;
  while (!dump.empty()) {
    const auto end = dump.find('\n');
    const std::string_view line = dump.substr(0, end);
    dump.remove_prefix(end == std::string_view::npos ? dump.size() : end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    tree[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1)) + "\n";
  }
  return tree;
}

DriverView presentThroughDriver(const sim::MachineProfile& machine) {
  DriverView view;
  view.tree["name"] = "applesmc\n";
  view.tree["key_count"] = std::to_string(machine.smc.size()) + "\n";
  int n = 0;
  int fans = 0;
  for (const auto& entry : machine.smc) {
    const std::string name = text(entry.key);
    if (name == "FNum" && !entry.bytes.empty()) fans = entry.bytes[0];
    if (name[0] != 'T' || text(entry.type) != "sp78") continue;
    const auto raw = firstTwo(entry);
    if (!raw) continue;
    ++n;
    view.tree["temp" + std::to_string(n) + "_label"] = name + "\n";
    if (!entry.readable) {  // the driver's read fails: the label without a value
      auto unread = key(name, "sp78", {0, 0});
      unread.readable = false;
      view.profile.smc.push_back(unread);
      continue;
    }
    const int top = static_cast<std::int16_t>(*raw) >> 6;  // the value's top ten bits
    view.tree["temp" + std::to_string(n) + "_input"] = std::to_string(250 * top) + "\n";
    view.profile.smc.push_back(key(name, "sp78", be16(static_cast<std::uint16_t>(top * 64))));
  }
  for (int i = 0; i < fans && i < 10; ++i) {
    view.tree["fan" + std::to_string(i + 1) + "_label"] = "Fan " + std::to_string(i) + "\n";
    for (const auto& [suffix, letters] : kFanFiles) {
      const std::string name = "F" + std::to_string(i) + letters;
      for (const auto& entry : machine.smc) {
        if (text(entry.key) != name) continue;
        const auto raw = firstTwo(entry);
        if (!raw || !entry.readable) break;
        const int rpm = *raw >> 2;  // fpe2 without its two fraction bits
        view.tree["fan" + std::to_string(i + 1) + suffix] = std::to_string(rpm) + "\n";
        view.profile.smc.push_back(key(name, "fpe2", be16(static_cast<std::uint16_t>(rpm * 4))));
        break;
      }
    }
  }
  view.profile.smc.push_back(key("FNum", "ui8 ", {static_cast<std::uint8_t>(fans)}));
  std::stable_sort(view.profile.smc.begin(), view.profile.smc.end(),
                   [](const SMCKey& a, const SMCKey& b) { return a.key < b.key; });
  return view;
}

sim::MachineProfile profileOfTree(const DriverTree& tree,
                                  const std::map<std::string, bool>& unreadable) {
  sim::MachineProfile profile;
  auto add = [&](const std::string& file, SMCKey entry) {
    entry.readable = !unreadable.contains(file);
    profile.smc.push_back(std::move(entry));
  };
  int fans = 0;
  for (int n = 1; tree.contains("temp" + std::to_string(n) + "_label"); ++n) {
    std::string label = tree.at("temp" + std::to_string(n) + "_label");
    label.pop_back();
    const std::string input = "temp" + std::to_string(n) + "_input";
    const long long millidegrees = tree.contains(input) ? number(tree.at(input)) : 0;
    add(input, key(label, "sp78",
                   be16(static_cast<std::uint16_t>(
                       static_cast<std::int16_t>(millidegrees * 256 / 1000)))));
  }
  for (int i = 0; i < 10; ++i) {
    bool any = false;
    for (const auto& [suffix, letters] : kFanFiles) {
      const std::string file = "fan" + std::to_string(i + 1) + suffix;
      if (!tree.contains(file)) continue;
      any = true;
      add(file, key("F" + std::to_string(i) + letters, "fpe2",
                    be16(static_cast<std::uint16_t>(number(tree.at(file)) * 4))));
    }
    if (any) fans = i + 1;
  }
  profile.smc.push_back(key("FNum", "ui8 ", {static_cast<std::uint8_t>(fans)}));
  std::stable_sort(profile.smc.begin(), profile.smc.end(),
                   [](const SMCKey& a, const SMCKey& b) { return a.key < b.key; });
  return profile;
}

std::string profileJson(const sim::MachineProfile& profile) {
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& entry : profile.smc) {
    std::string hex;
    for (std::uint8_t byte : entry.bytes) {
      constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
    keys.push_back({{"key", text(entry.key)},
                    {"type", text(entry.type)},
                    {"bytes", hex},
                    {"size", entry.size},
                    {"readable", entry.readable}});
  }
  return nlohmann::json{{"model", profile.model}, {"smc", keys}}.dump(1);
}

std::string writeTree(const DriverTree& tree, const std::string& sysfsRoot) {
  std::string directory = applesmc::driverDirectory(sysfsRoot);
  std::string made;
  for (std::string_view part : {"/sys", "/devices", "/platform", "/applesmc.768"}) {
    made += part;
    ::mkdir((sysfsRoot + made).c_str(), 0755);
  }
  const std::string prefix = directory + "/";
  for (const auto& [name, content] : tree) {
    const std::string path = prefix + name;
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0444);
  }
  return directory;
}

}  // namespace testing_support

}  // namespace sensor_helper
