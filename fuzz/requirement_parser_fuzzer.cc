// Feeds arbitrary text to the requirement parser and evaluates what parses
// against a few identities: no crash, no hang, and a text that does not parse
// admits nobody.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux/codesign/requirement.h"

namespace sensor_helper {

namespace {

int testOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::CodeIdentity code;
  code.identifier = "org.example.thermalmonitor";
  code.anchorApple = true;
  code.leafOU = "EXAMPLE123";
  code.leafFields.insert(platform::kAppStoreMarkerOID);
  std::string error;
  auto requirement = host::Requirement::parse(text, &error);
  if (!requirement) {
    if (error.empty() || host::Requirement::admits(text, code)) std::abort();
    return 0;
  }
  (void)requirement->isSatisfiedBy(code);
  if (requirement->isSatisfiedBy(std::nullopt)) std::abort();  // unsigned code never passes
  return 0;
}

}  // namespace

}  // namespace sensor_helper

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return sensor_helper::testOneInput(data, size);
}
