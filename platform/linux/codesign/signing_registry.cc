/*
 * Loads, looks up and saves the map from executable digests to signing entries, and converts an
 * entry into the identity that requirements are evaluated against. Loading checks the file and its
 * directory before reading, then parses strictly and validates the entries one by one; the first
 * fault discards everything and gives a reason that starts with the path. Saving writes a
 * temporary file and renames it over the old one, so a reader finds either the old or the new
 * content. A missing file is not a fault but an empty registry.
 */
#include "platform/linux/codesign/signing_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "json/json_document.h"
#include "platform/linux/read_file.h"

namespace sensor_helper {

namespace host {

namespace {

using nlohmann::json;

// "/a/b.json" gives "/a", "/b.json" gives "/", and a bare "b.json" gives ".", so the result can be
// passed to stat as it is.
std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Owned by us or root, writable by no one else.
bool trusted(const struct stat& info) {
  const uid_t self = ::geteuid();
  return (info.st_uid == self || info.st_uid == 0) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isHexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // Lower case only, because the digests are map keys compared as plain strings: an upper-case
    // spelling would be a different key for the same file.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The message for a member named twice: an entry of "entries" is named by its
// digest as well as its index.
std::string duplicateText(const ParseFault& fault) {
  const std::string& path = *fault.objectPath;
  // Keeps what follows the object's name in the message, so that a longer name can be put in
  // front: "entries[1]: ..." becomes "entries[1] (sha256 ...): ...".
  const std::string rest = fault.message.substr(path.empty() ? 8 : path.size());
  if (path.empty()) return "the document" + rest;
  constexpr std::string_view kEntry = "entries[";
  std::string where = path;
  // Accepts exactly "entries[" digits "]". For "entries[12]" the first character after the digits
  // is at 10, the last position of 11. The length test excludes "entries[]", on which stoul would
  // throw.
  if (path.starts_with(kEntry) && path.back() == ']' &&
      path.find_first_not_of("0123456789", kEntry.size()) == path.size() - 1 &&
      path.size() > kEntry.size() + 1) {
    const auto index = std::stoul(path.substr(kEntry.size()));
    const json& entries = fault.document["entries"];
    if (index < entries.size()) {
      const json& entry = entries[index];
      auto digest = entry.is_object() ? entry.find("sha256") : entry.end();
      if (digest != entry.end() && digest->is_string()) {
        where += " (sha256 " + digest->get<std::string>() + ")";
      }
    }
  }
  return where + rest;
}

bool makeDirectories(const std::string& path) {
  if (path.empty() || path == "/" || path == ".") return true;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  if (!makeDirectories(directoryOf(path))) return false;
  // EEXIST counts as success because another process may create the directory between the stat and
  // this call.
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

platform::CodeIdentity SigningEntry::identity() const {
  platform::CodeIdentity code;
  code.identifier = identifier;
  code.anchorApple = anchorApple;
  code.leafOU = team;
  if (appStore) code.leafFields.insert(platform::kAppStoreMarkerOID);
  return code;
}

std::string SigningRegistry::defaultPath() {
  if (const char* path = std::getenv("HELPER_SIGNING_REGISTRY"); path && *path) return path;
  std::string base;
  // A relative XDG_DATA_HOME is ignored and HOME is tried instead; with "/data" the result is
  // "/data/sensor-helper/signing-registry.json".
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  } else {
    base = "/nonexistent";
  }
  return base + "/sensor-helper/signing-registry.json";
}

std::optional<SigningRegistry> SigningRegistry::load(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<SigningRegistry> {
    if (error) *error = path + ": " + why;
    return std::nullopt;
  };
  struct stat info {};
  // lstat does not follow a symbolic link, so a link at this path fails the regular-file test
  // below. Only ENOENT means an empty registry; an error such as EACCES is a failure.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return SigningRegistry{};
    return fail(std::strerror(errno));
  }
  struct stat directory {};
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  if (!trusted(info)) return fail("belongs to another user or is writable by others");
  // The directory matters as much as the file: whoever can write it can replace the file, whatever
  // the file's own mode says.
  if (::stat(directoryOf(path).c_str(), &directory) != 0 || !trusted(directory)) {
    return fail("its directory belongs to another user or is writable by others");
  }
  auto text = readRegularFile(path, 16 << 20, error);
  if (!text) return std::nullopt;
  ParseOptions options;
  options.refuseDuplicateMembers = true;
  ParseFault fault;
  auto document = parseDocument(*text, nullptr, options, &fault);
  if (!document) {
    if (!fault.objectPath) return fail(fault.message);
    // A member named twice: an entry is named by its digest as well.
    return fail(duplicateText(fault));
  }
  auto entries = document->is_object() ? document->find("entries") : document->end();
  if (!document->is_object() || entries == document->end() || !entries->is_array()) {
    return fail("expected an object with an \"entries\" array");
  }
  SigningRegistry registry;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const json& e = (*entries)[i];
    const std::string where = "entries[" + std::to_string(i) + "]";
    auto textOf = [&](const char* name) -> const std::string* {
      auto it = e.find(name);
      return it != e.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    // Three outcomes: the fallback when the member is absent, its value when it is a boolean, and
    // nothing when it is of another type, which includes null.
    auto flag = [&](const char* name, bool fallback) -> std::optional<bool> {
      auto it = e.find(name);
      if (it == e.end()) return fallback;
      if (!it->is_boolean()) return std::nullopt;
      return it->get<bool>();
    };
    if (!e.is_object()) return fail(where + ": not an object");
    const std::string* digest = textOf("sha256");
    const std::string* identifier = textOf("identifier");
    if (!digest || !isHexDigest(*digest)) return fail(where + ": \"sha256\" is not a hex digest");
    if (!identifier || identifier->empty()) return fail(where + ": \"identifier\" is missing");
    SigningEntry entry;
    entry.identifier = *identifier;
    // Absent and null both mean no team; save writes null for that case, so it survives a round
    // trip.
    if (auto team = e.find("team"); team != e.end() && !team->is_null()) {
      if (!team->is_string()) return fail(where + ": \"team\" is not a string");
      entry.team = team->get<std::string>();
    }
    auto appStore = flag("appStore", false);
    // Fail closed: a signature chains to the platform vendor's root only when
    // the entry says so.
    auto anchor = flag("anchorApple", false);
    if (!appStore || !anchor) return fail(where + ": a flag is not true or false");
    entry.appStore = *appStore;
    entry.anchorApple = *anchor;
    // emplace keeps the first entry and reports the clash. The parser's check for repeated members
    // cannot see this one, as the two digests stand in separate objects.
    if (!registry.entries_.emplace(*digest, std::move(entry)).second) {
      return fail(where + ": sha256 " + *digest + " is listed twice");
    }
  }
  return registry;
}

std::optional<SigningEntry> SigningRegistry::find(const std::string& sha256) const {
  auto it = entries_.find(sha256);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool SigningRegistry::save(const std::string& path, std::string* error) const {
  auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return false;
  };
  if (!makeDirectories(directoryOf(path))) return fail("cannot create its directory");
  json entries = json::array();
  for (const auto& [digest, entry] : entries_) {
    // Both flags are written even when false or default. Leaving out a true anchorApple would lose
    // it, since load reads its absence as false.
    json e = {{"sha256", digest},
              {"identifier", entry.identifier},
              {"appStore", entry.appStore},
              {"anchorApple", entry.anchorApple}};
    e["team"] = entry.team ? json(*entry.team) : json(nullptr);
    entries.push_back(std::move(e));
  }
  std::string text;
  // dump throws when a string is not valid UTF-8, which an identifier or team passed to set may
  // contain.
  try {
    text = json{{"entries", entries}}.dump(2) + "\n";
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  // Placed beside the target because rename replaces a file in one step only within a file system.
  // The process id keeps two processes from using the same name.
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Closed before the results are looked at, so the descriptor is released after a failed write
  // too, and an error reported only at close still stops the rename.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return fail("cannot be written");
  }
  return true;
}

}  // namespace host

}  // namespace sensor_helper
