// The identifiers, versions and code-signing requirements that the app and the
// helper share. Product configuration fixed at build time: nothing here is read
// from a file, the environment or the command line.
//
// Relations the helper relies on:
//   helperIdentifier == appIdentifier + ".helper"
//   machServiceName begins with "group." and ends with ".helper"
//   teamIdentifier is the 10-character team that signs both programs
//
// The two requirement texts are assembled on first use, once, from any thread,
// and every caller sees the same text for the life of the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sensor_helper {

namespace HelperConstants {

// The app and the helper know these by these exact names.
// NOLINTBEGIN(readability-identifier-naming)
inline constexpr std::string_view machServiceName = "group.org.example.thermalmonitor.helper";
inline constexpr std::string_view appIdentifier = "org.example.thermalmonitor";
inline constexpr std::string_view helperIdentifier = "org.example.thermalmonitor.helper";
inline constexpr std::string_view teamIdentifier = "EXAMPLE123";
inline constexpr std::string_view helperVersion = "1.0";
inline constexpr std::int64_t protocolVersion = 1;
// NOLINTEND(readability-identifier-naming)

// The requirement that admits the monitoring app: its identifier, anchored at
// the platform vendor, and either signed for the app store or by our team.
const std::string& appRequirement();

// The requirement that describes the helper's own signature (for the app side).
const std::string& helperRequirement();

}  // namespace HelperConstants

}  // namespace sensor_helper
