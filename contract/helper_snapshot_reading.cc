// The reading of the snapshot and version documents (their writing is
// helper_snapshot.cc): what an app runs on a reply.
#include <string>
#include <utility>

#include "contract/helper_snapshot.h"
#include "json/json_document.h"

namespace sensor_helper {

namespace {

using nlohmann::json;
using Kind = HelperSnapshot::Sensor::Kind;

// Walks a parsed document, remembering where it is so that an error names the
// member that failed ("sensors[1].kind").
class Reader {
 public:
  // The pointer may be null when the caller wants no message. The string is not owned and must
  // outlive the reader.
  explicit Reader(std::string* error) : error_(error) {}

  // Returns false in every case, so a caller can report and leave in one statement. Each call
  // overwrites the message, which is why the checks stop at the first failure.
  bool fail(const std::string& path, const std::string& what) {
    if (error_) *error_ = (path.empty() ? std::string("document") : path) + ": " + what;
    return false;
  }

  // Joining "sensors[1]" and "kind" gives "sensors[1].kind"; at the top level, where the path is
  // empty, the name stands alone.
  static std::string join(const std::string& path, std::string_view name) {
    return path.empty() ? std::string(name) : path + "." + std::string(name);
  }

  // The required member `name` of object `parent`: present and not null.
  const json* required(const json& parent, const std::string& path, std::string_view name) {
    const std::string at = join(path, name);
    auto it = parent.find(name);
    if (it == parent.end()) {
      fail(at, "required member is missing");
      return nullptr;
    }
    if (it->is_null()) {
      fail(at, "required member is null");
      return nullptr;
    }
    // Points into the parsed document, so it is valid only while that document lives and is
    // unchanged.
    return &*it;
  }

  bool integer(const json& parent, const std::string& path, std::string_view name,
               std::int64_t& out) {
    const json* value = required(parent, path, name);
    if (!value) return false;
    // Tested before the conversion so that a text or a list is reported as a wrong type, while a
    // number that jsonInteger turns down gets the range message.
    if (!value->is_number()) return wrongType(join(path, name), "an integer", *value);
    auto whole = jsonInteger(*value);
    if (!whole) {
      return fail(join(path, name), "not a whole number in the signed 64-bit range");
    }
    out = *whole;
    return true;
  }

  // Takes whole and fractional JSON numbers alike. The output is assigned before the finite check,
  // so it must not be used after a failure.
  bool number(const json& value, const std::string& at, double& out) {
    if (!value.is_number()) return wrongType(at, "a number", value);
    out = value.get<double>();
    if (!std::isfinite(out)) return fail(at, "number out of range");
    return true;
  }

  bool number(const json& parent, const std::string& path, std::string_view name, double& out) {
    const json* value = required(parent, path, name);
    // A null pointer means that the failure has already been reported, so the second step is
    // skipped and the message kept.
    return value && number(*value, join(path, name), out);
  }

  bool text(const json& parent, const std::string& path, std::string_view name, std::string& out) {
    const json* value = required(parent, path, name);
    if (!value) return false;
    if (!value->is_string()) return wrongType(join(path, name), "a string", *value);
    out = value->get<std::string>();
    return true;
  }

  const json* object(const json& parent, const std::string& path, std::string_view name) {
    const json* value = required(parent, path, name);
    // Only a present value of the wrong type is reported here; for a missing or null member,
    // required has already set the message and the null pointer is passed on.
    if (value && !value->is_object()) {
      wrongType(join(path, name), "an object", *value);
      return nullptr;
    }
    return value;
  }

  const json* array(const json& parent, const std::string& path, std::string_view name) {
    const json* value = required(parent, path, name);
    if (value && !value->is_array()) {
      wrongType(join(path, name), "an array", *value);
      return nullptr;
    }
    return value;
  }

  bool wrongType(const std::string& at, std::string_view expected, const json& value) {
    return fail(at, "expected " + std::string(expected) + ", found " + jsonTypeName(value));
  }

  // Fills the record member by member and stops at the first failure, leaving it partly filled. An
  // unknown kind is an error and is not mapped to Kind::other.
  bool sensor(const json& value, const std::string& at, HelperSnapshot::Sensor& out) {
    if (!value.is_object()) return wrongType(at, "an object", value);
    std::string kindText;
    if (!text(value, at, "name", out.name) || !text(value, at, "kind", kindText)) return false;
    auto kind = kindFromText(kindText);
    if (!kind) return fail(join(at, "kind"), "unknown kind " + quotedText(kindText));
    out.kind = *kind;
    return number(value, at, "celsius", out.celsius);
  }

  bool fan(const json& value, const std::string& at, HelperSnapshot::Fan& out) {
    if (!value.is_object()) return wrongType(at, "an object", value);
    // The && chain reads the members in this order and ends at the first failure, so the message
    // names that member.
    return integer(value, at, "index", out.index) && number(value, at, "rpm", out.rpm) &&
           number(value, at, "minRPM", out.minRPM) && number(value, at, "maxRPM", out.maxRPM) &&
           number(value, at, "targetRPM", out.targetRPM);
  }

  bool optionalNumber(const json& parent, const std::string& path, std::string_view name,
                      std::optional<double>& out) {
    auto it = parent.find(name);
    // Unlike a required member, one that is missing or null counts as success and leaves the
    // output as it was, which is empty in a fresh record. A value of the wrong type still fails.
    if (it == parent.end() || it->is_null()) return true;
    double v = 0;
    if (!number(*it, join(path, name), v)) return false;
    out = v;
    return true;
  }

  // Reads each element through a pointer to a Reader method, so sensors and fans share one loop.
  // The index goes into the path: the second fan is read at "fans[1]", and a bad rpm there is
  // reported as "fans[1].rpm". The list must be present but may be empty. On failure the elements
  // already read stay in the output.
  template <typename T, typename ReadElement>
  bool list(const json& parent, std::string_view name, std::vector<T>& out, ReadElement read) {
    const json* items = array(parent, "", name);
    if (!items) return false;
    for (std::size_t i = 0; i < items->size(); ++i) {
      T element;
      if (!(this->*read)((*items)[i], std::string(name) + "[" + std::to_string(i) + "]", element)) {
        return false;
      }
      out.push_back(std::move(element));
    }
    return true;
  }

  bool snapshot(const json& document, HelperSnapshot& out) {
    if (!document.is_object()) return wrongType("", "an object", document);
    if (!integer(document, "", "protocolVersion", out.protocolVersion) ||
        !text(document, "", "helperVersion", out.helperVersion) ||
        !list(document, "sensors", out.sensors, &Reader::sensor) ||
        !list(document, "fans", out.fans, &Reader::fan)) {
      return false;
    }
    // The power object itself is required although both its readings are optional: {} is accepted,
    // a missing or null "power" is not.
    const json* power = object(document, "", "power");
    return power && optionalNumber(*power, "power", "system", out.power.system) &&
           optionalNumber(*power, "power", "adapter", out.power.adapter);
  }

  bool versionInfo(const json& document, HelperVersionInfo& out) {
    if (!document.is_object()) return wrongType("", "an object", document);
    return integer(document, "", "protocolVersion", out.protocolVersion) &&
           text(document, "", "helperVersion", out.helperVersion);
  }

 private:
  std::string* error_;
};

// The members each record is read from; all others are skipped unread.
constexpr std::string_view kSnapshotMembers[] = {
    "protocolVersion", "helperVersion",     "sensors",       "sensors[]",        "sensors[].name",
    "sensors[].kind",  "sensors[].celsius", "fans",          "fans[]",           "fans[].index",
    "fans[].rpm",      "fans[].minRPM",     "fans[].maxRPM", "fans[].targetRPM", "power",
    "power.system",    "power.adapter"};
// Must cover what Reader::versionInfo asks for: a member read there but not listed here would be
// skipped in parsing and then reported as missing.
constexpr std::string_view kVersionInfoMembers[] = {"protocolVersion", "helperVersion"};

// Runs two stages that share one error text: parsing, limited to the listed members, then the
// given Reader method, which checks types and fills the record. The record is a local and is
// returned only on success, so a partly filled one never reaches the caller.
template <typename T, typename ReadRecord>
std::optional<T> read(std::string_view text, std::string* error, MemberPaths members,
                      ReadRecord readRecord) {
  auto document = parseDocument(text, error, members);
  if (!document) return std::nullopt;
  T record;
  Reader reader(error);
  if (!(reader.*readRecord)(*document, record)) return std::nullopt;
  return record;
}

}  // namespace

// Inverts toText by trying each kind, so the spellings live in one place. The match is exact:
// "cpu" is found, "CPU" is not. A new kind has to be added to this list as well as to toText, or
// documents that carry it would be refused.
std::optional<Kind> kindFromText(std::string_view text) {
  for (Kind kind : {Kind::cpu, Kind::gpu, Kind::storage, Kind::battery, Kind::other}) {
    if (toText(kind) == text) return kind;
  }
  return std::nullopt;
}

std::optional<HelperSnapshot> readSnapshot(std::string_view document, std::string* error) {
  // The member list and the Reader method belong together; the list decides what the method can
  // find in the parsed document.
  return read<HelperSnapshot>(document, error, kSnapshotMembers, &Reader::snapshot);
}

std::optional<HelperVersionInfo> readVersionInfo(std::string_view document, std::string* error) {
  return read<HelperVersionInfo>(document, error, kVersionInfoMembers, &Reader::versionInfo);
}

}  // namespace sensor_helper
