// What the platform knows of a peer's code signature, in our own types. The
// helper never looks at it: it hands a requirement text to a connection, and
// the connection machinery admits or refuses the peer (fail closed).
#pragma once

#include <optional>
#include <set>
#include <string>

namespace sensor_helper {

namespace platform {

struct CodeIdentity {
  std::string identifier;             // the signing identifier
  bool anchorApple = false;           // the chain ends at the platform vendor's root
  std::optional<std::string> leafOU;  // the leaf certificate's subject OU (the team)
  std::set<std::string> leafFields;   // OIDs of extensions the leaf carries
};

// The leaf extension that marks code signed for the app store.
inline constexpr const char* kAppStoreMarkerOID = "1.2.840.113635.100.6.1.9";

}  // namespace platform

}  // namespace sensor_helper
