// Feeds an arbitrary driver directory to the applesmc backend: the input is
// read as `attribute:value` lines (as `grep . *` prints the directory), each
// line one file, then the SMC client and the snapshot builder read everything
// the backend presents. The listing must come out sorted and counted by "#KEY".
//
// The directory lives in memory, behind the backend's file seam: its files
// are views into the input, kept in a table that every input reuses, and its
// path is short, so that the work of an input is the backend's own reading
// rather than the fuzzer's bookkeeping.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/applesmc/driver_kernel.h"
#include "platform/applesmc/no_hid_event_system.h"
#include "sensing/smc.h"
#include "sensing/snapshot_builder.h"
#include "sensing/thermal_sensors.h"

namespace sensor_helper {

namespace {

// Short enough that the backend's paths fit a string without allocating.
const std::string kDirectory = "/d";

// A read-only driver directory whose files are the lines of one input.
class MemoryFiles : public applesmc::AttributeFiles {
 public:
  std::optional<std::string> read(const std::string& path) override {
    const auto name = nameIn(path);
    if (!name) return std::nullopt;
    const auto it = files.find(*name);
    if (it == files.end()) return std::nullopt;
    std::string content;
    content.reserve(it->second.size() + 1);
    content.append(it->second);
    content += '\n';
    return content;
  }
  bool write(const std::string&, std::string_view) override { return false; }
  bool writable(const std::string&) override { return false; }
  std::optional<std::vector<std::string>> list(const std::string& path) override {
    if (path != kDirectory) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const auto& [name, content] : files) names.emplace_back(name);
    return names;
  }

  // The file names and contents (without their line end), views into the input.
  std::unordered_map<std::string_view, std::string_view> files;

 private:
  static std::optional<std::string_view> nameIn(std::string_view path) {
    if (path.size() <= kDirectory.size() + 1 || !path.starts_with(kDirectory) ||
        path[kDirectory.size()] != '/') {
      return std::nullopt;
    }
    return path.substr(kDirectory.size() + 1);
  }
};

int testOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static MemoryFiles& files = *new MemoryFiles;
  files.files.clear();
  files.files["name"] = "applesmc";
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string_view name = line.substr(0, colon);
    if (name.find('/') != std::string_view::npos) continue;
    files.files[name] = line.substr(colon + 1);
  }
  applesmc::DriverKernel kernel(kDirectory, files);
  auto smc = SMC::open(kernel);
  if (!smc) return 0;  // a "name" line replaced the driver's name
  {
    const auto keys = smc->allKeys();
    if (!std::is_sorted(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
          return std::lexicographical_compare(
              a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
              });
        })) {
      std::abort();
    }
    const auto count = smc->value("#KEY");
    // Keys with a byte of 0x80 or above are presented but not listed by the client.
    if (!count || *count < static_cast<double>(keys.size())) std::abort();
    for (const auto& key : keys) (void)smc->value(key);
  }
  // The builder reads through the client that listed the keys: opening
  // another would only scan the same directory again.
  applesmc::NoHIDEventSystem hid;
  SnapshotBuilder builder(std::move(smc), ThermalSensors::open(hid));
  (void)builder.sensors();
  (void)builder.fans();
  (void)builder.power();
  return 0;
}

}  // namespace

}  // namespace sensor_helper

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return sensor_helper::testOneInput(data, size);
}
