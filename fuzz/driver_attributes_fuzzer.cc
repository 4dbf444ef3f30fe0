// Feeds an arbitrary driver directory to the applesmc backend: the input is
// read as `attribute:value` lines (as `grep . *` prints the directory), each
// line one file, then the SMC client and the snapshot builder read everything
// the backend presents. The listing must come out sorted and counted by "#KEY".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/applesmc/driver_kernel.h"
#include "platform/applesmc/no_hid_event_system.h"
#include "sensing/smc.h"
#include "sensing/snapshot_builder.h"

namespace {

const std::string kDirectory = applesmc::driverDirectory("/fuzz");

class MemoryFiles : public applesmc::AttributeFiles {
 public:
  std::optional<std::string> read(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  bool write(const std::string&, std::string_view) override { return false; }
  bool writable(const std::string&) override { return false; }
  std::optional<std::vector<std::string>> list(const std::string& path) override {
    if (path != kDirectory) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& [file, content] : files) names.push_back(file.substr(path.size() + 1));
    return names;
  }
  std::map<std::string, std::string> files;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  MemoryFiles files;
  files.files[kDirectory + "/name"] = "applesmc\n";
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string name(line.substr(0, colon));
    if (name.find('/') != std::string::npos) continue;
    files.files[kDirectory + "/" + name] = std::string(line.substr(colon + 1)) + "\n";
  }
  applesmc::DriverKernel kernel(kDirectory, files);
  {
    auto smc = SMC::open(kernel);
    if (!smc) return 0;  // a "name" line replaced the driver's name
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
  applesmc::NoHIDEventSystem hid;
  SnapshotBuilder builder(kernel, hid);
  (void)builder.sensors();
  (void)builder.fans();
  (void)builder.power();
  return 0;
}
