// The signing registry: the stand-in for code signatures on Linux. A small
// JSON file, written by our `codesign` command, that maps an executable's
// SHA-256 to the signature it would carry:
//
//   {"entries": [{"sha256": "<64 hex>", "identifier": "org.example.app",
//                 "team": "EXAMPLE123", "appStore": false, "anchorApple": true}]}
//
// The file is trusted only when it belongs to the reading user or root and no
// one else may write it (nor its directory). No entry means unsigned code.
// Loading fails closed: an entry without "anchorApple" does not chain to the
// platform vendor's root, and a digest listed twice or a member name repeated
// in one object makes the whole file unreadable (nobody is signed).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/codesign.h"

namespace sensor_helper {

namespace host {

struct SigningEntry {
  std::string identifier;
  std::optional<std::string> team;
  bool appStore = false;
  bool anchorApple = true;  // what `codesign --sign` records unless told otherwise

  platform::CodeIdentity identity() const;
};

class SigningRegistry {
 public:
  // The registry file: $HELPER_SIGNING_REGISTRY, else
  // $XDG_DATA_HOME (or ~/.local/share) + "/sensor-helper/signing-registry.json".
  static std::string defaultPath();

  // Loads a registry; a missing file is an empty registry. Nothing, with a
  // reason, when the file is untrusted or malformed.
  static std::optional<SigningRegistry> load(const std::string& path, std::string* error);

  std::optional<SigningEntry> find(const std::string& sha256) const;
  void set(const std::string& sha256, SigningEntry entry) { entries_[sha256] = std::move(entry); }
  bool remove(const std::string& sha256) { return entries_.erase(sha256) > 0; }

  // Writes the registry atomically (mode 0600), creating its directory (0700).
  bool save(const std::string& path, std::string* error) const;

 private:
  std::map<std::string, SigningEntry> entries_;
};

}  // namespace host

}  // namespace sensor_helper
