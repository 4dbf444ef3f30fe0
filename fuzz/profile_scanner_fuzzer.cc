// Holds the fast profile scanner to the library's loader on arbitrary bytes:
// the reading with the scanner in front must answer exactly as the library's
// SAX pass alone (the same records, or the same message), and whatever the
// scanner accepts, the library accepts as the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/sim/machine_profile.h"
#include "platform/sim/profile_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string fastError, referenceError;
  const auto fast = sim::parseMachineProfile(text, "fuzz", &fastError);
  const auto reference = sim::parseMachineProfileWithLibrary(text, "fuzz", &referenceError);
  if (fast.has_value() != reference.has_value()) std::abort();
  if (fast && !(*fast == *reference)) std::abort();
  if (!fast && fastError != referenceError) std::abort();
  if (const auto scanned = sim::scanMachineProfile(text)) {
    if (!reference || !(*scanned == *reference)) std::abort();
  }
  return 0;
}
