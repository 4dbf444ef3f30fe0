#include "platform/sim/machine_profile.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "json/json_document.h"
#include "platform/bytes.h"
#include "platform/sim/motion_reader.h"

namespace sensor_helper {

namespace sim {

namespace {

using nlohmann::json;

// No controller lists anywhere near this many keys; a profile whose "#KEY"
// claims more would make every enumeration walk for hours.
constexpr std::uint32_t kMaxKeyCount = 100'000;

// The count a listed "#KEY" holds as the device reports it (the value bytes
// zero-padded to the reported size), for the two types that can hold a count
// large enough to make an enumeration walk for hours; absent for any other key
// or type.
std::optional<double> claimedKeyCount(const MachineProfile::SMCKey& entry) {
  if (entry.key != std::array<std::uint8_t, 4>{'#', 'K', 'E', 'Y'} || entry.size != 4) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 4> b{};
  std::copy_n(entry.bytes.begin(), std::min<std::size_t>(entry.bytes.size(), 4), b.begin());
  if (entry.type == std::array<std::uint8_t, 4>{'u', 'i', '3', '2'}) {
    return static_cast<double>(platform::bigEndian(b));
  }
  if (entry.type == std::array<std::uint8_t, 4>{'f', 'l', 't', ' '}) {
    const auto bits = static_cast<std::uint32_t>(platform::littleEndian(b));
    return static_cast<double>(std::bit_cast<float>(bits));
  }
  return std::nullopt;
}

// The value of each byte as a hex digit (either case), by a table; 0xFF for
// a byte that is not one.
constexpr auto kHexValues = [] {
  std::array<std::uint8_t, 256> values{};
  for (unsigned c = 0; c < values.size(); ++c) {
    values[c] = platform::hexDigit(static_cast<char>(c)).value_or(0xFF);
  }
  return values;
}();

// The bytes a hex text of even length spells, two digits a byte, written
// straight into `bytes`; false for a character that is not a hex digit (the
// bytes then are of no use). Whether every digit was one is asked once, at
// the end, not at each byte.
bool bytesOfHex(std::string_view hex, ValueBytes& bytes) {
  const std::size_t size = hex.size() / 2;
  std::uint8_t* to = bytes.overwrite(size);
  const auto* digits = reinterpret_cast<const unsigned char*>(hex.data());
  unsigned seen = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned high = kHexValues[digits[2 * i]];
    const unsigned low = kHexValues[digits[2 * i + 1]];
    seen |= high | low;
    to[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return seen <= 0xF;
}

// The members a profile is read from; all others are skipped unread. A
// product is kept whole, whatever it holds.
constexpr std::string_view kProfileMembers[] = {
    "model",          "smc",         "smc[]",      "smc[].key",
    "smc[].type",     "smc[].bytes", "smc[].size", "smc[].attributes",
    "smc[].readable", "hid",         "hid[]",      "hid[].product",
    "hid[].celsius",  "motion"};

// What is wrong with an "smc" entry, in the order the rules are judged;
// `none` for an entry that makes a record. Each of "key" and "type" has its
// three faults in the same order, so that one is counted from the other.
enum class EntryFault : std::uint8_t {
  none,
  keyMissing,
  keyNotString,
  keyNotFourBytes,
  typeMissing,
  typeNotString,
  typeNotFourBytes,
  bytesMissing,
  bytesNotString,
  bytesOddLength,
  bytesNotHex,
  sizeOutOfRange,
  attributesOutOfRange,
  readableNotBoolean,
  claimsTooManyKeys,
};

// One member of an "smc" entry as read: absent, a string, a whole number,
// true or false, or any other value (only its kind matters).
struct EntryMember {
  enum class Kind { absent, text, unsignedInteger, signedInteger, boolean, other };
  Kind kind = Kind::absent;
  std::uint64_t unsignedValue = 0;  // Kind::unsignedInteger
  std::int64_t signedValue = 0;     // Kind::signedInteger
  bool truth = false;               // Kind::boolean
};

// The members of an "smc" entry as the parser hands them over: those read, no
// others, a later one of a name replacing an earlier; absent for one the
// entry does not have. A "key" or "type" string of four bytes is written
// straight into the entry's record, any other kept as its text; a "bytes"
// string is decoded straight into the record, its fault noted.
struct SMCMembers {
  // Where a member goes, by its name; null for a name the profile does not
  // read. In line in each hook that asks: a call would cost as much.
  [[gnu::always_inline]] EntryMember* slot(std::string_view name) {
    // By length first: each comparison that follows is of a known length.
    switch (name.size()) {
      case 3:
        return name == "key" ? &key : nullptr;
      case 4:
        return name == "type" ? &type : name == "size" ? &size : nullptr;
      case 5:
        return name == "bytes" ? &bytes : nullptr;
      case 8:
        return name == "readable" ? &readable : nullptr;
      case 10:
        return name == "attributes" ? &attributes : nullptr;
      default:
        return nullptr;
    }
  }
  // A string member `text` of the entry whose record is `record`.
  [[gnu::always_inline]] void setText(EntryMember& member, std::string_view text,
                                      MachineProfile::SMCKey& record) {
    member.kind = EntryMember::Kind::text;
    if (&member == &bytes) {
      setHex(text, record.bytes);
    } else if (&member == &key) {
      fourBytes(text, record.key, keyText);
    } else if (&member == &type) {
      fourBytes(text, record.type, typeText);
    }
  }
  // Every member absent again, for the next entry.
  void clear() {
    constexpr auto kAbsent = EntryMember::Kind::absent;
    key.kind = type.kind = bytes.kind = size.kind = attributes.kind = readable.kind = kAbsent;
  }

  // A "key" or "type" string: four bytes in the record, or its text; whole
  // again from the four bytes it wrote to `written`.
  struct KeyText {
    bool fourBytes = false;
    std::string other;
    std::string text(const std::array<std::uint8_t, 4>& written) const {
      return fourBytes ? std::string(written.begin(), written.end()) : other;
    }
  };

  EntryMember key, type, bytes, size, attributes, readable;
  KeyText keyText, typeText;
  EntryFault hexFault = EntryFault::none;  // of a "bytes" string

 private:
  // Decodes a "bytes" string into `out`, its fault noted. Apart, so that the
  // hooks of the other strings save no registers for it.
  [[gnu::noinline]] void setHex(std::string_view text, ValueBytes& out) {
    hexFault = text.size() % 2 != 0     ? EntryFault::bytesOddLength
               : !bytesOfHex(text, out) ? EntryFault::bytesNotHex
                                        : EntryFault::none;
  }
  // Writes a text of four bytes to `out`; keeps any other in `kept`.
  static void fourBytes(std::string_view text, std::array<std::uint8_t, 4>& out, KeyText& kept) {
    kept.fourBytes = text.size() == 4;
    if (kept.fourBytes) [[likely]] {
      std::memcpy(out.data(), text.data(), out.size());
    } else {
      kept.other.assign(text);
    }
  }
};

// A whole number from 0 to `max` (below the top of the signed 64-bit range)
// into `out`, as the document reader keeps one; `out` is left as it is when
// the member is absent. False for any other value.
bool unsignedMember(const EntryMember& member, std::uint64_t max, std::uint64_t& out) {
  std::uint64_t value;
  if (member.kind == EntryMember::Kind::unsignedInteger) [[likely]] {
    value = member.unsignedValue;
  } else if (member.kind == EntryMember::Kind::signedInteger && member.signedValue >= 0) {
    value = static_cast<std::uint64_t>(member.signedValue);
  } else {
    return member.kind == EntryMember::Kind::absent;
  }
  if (value > max) return false;
  out = value;
  return true;
}

// The fault of a "key" or "type" member, counted from `missing`; none for
// a string of four bytes, which is in the record.
[[gnu::always_inline]] inline EntryFault fourBytesFault(const EntryMember& member,
                                                        const SMCMembers::KeyText& text,
                                                        EntryFault missing) {
  if (member.kind == EntryMember::Kind::text && text.fourBytes) [[likely]] {
    return EntryFault::none;
  }
  const int step = member.kind == EntryMember::Kind::absent ? 0
                   : member.kind == EntryMember::Kind::text ? 2
                                                            : 1;
  return static_cast<EntryFault>(static_cast<int>(missing) + step);
}

// Checks the members of one "smc" entry, the rules in their order, and
// completes its record in `out` (which holds what the strings wrote); the
// first fault found, which `entryFaultText` words.
EntryFault checkEntry(const SMCMembers& members, MachineProfile::SMCKey& out) {
  if (const auto fault = fourBytesFault(members.key, members.keyText, EntryFault::keyMissing);
      fault != EntryFault::none) {
    return fault;
  }
  if (const auto fault = fourBytesFault(members.type, members.typeText, EntryFault::typeMissing);
      fault != EntryFault::none) {
    return fault;
  }
  if (const EntryMember& hexBytes = members.bytes; hexBytes.kind != EntryMember::Kind::text) {
    return hexBytes.kind == EntryMember::Kind::absent ? EntryFault::bytesMissing
                                                      : EntryFault::bytesNotString;
  }
  if (members.hexFault != EntryFault::none) return members.hexFault;
  std::uint64_t size = out.bytes.size();
  std::uint64_t attributes = 0;
  if (!unsignedMember(members.size, std::numeric_limits<std::uint32_t>::max(), size)) {
    return EntryFault::sizeOutOfRange;
  }
  if (!unsignedMember(members.attributes, 255, attributes)) {
    return EntryFault::attributesOutOfRange;
  }
  out.size = static_cast<std::uint32_t>(size);
  out.attributes = static_cast<std::uint8_t>(attributes);
  if (const EntryMember& readable = members.readable; readable.kind != EntryMember::Kind::absent) {
    if (readable.kind != EntryMember::Kind::boolean) return EntryFault::readableNotBoolean;
    out.readable = readable.truth;
  }
  if (out.key[0] == '#') [[unlikely]] {
    if (auto claimed = claimedKeyCount(out); claimed && *claimed > kMaxKeyCount) {
      return EntryFault::claimsTooManyKeys;
    }
  }
  return EntryFault::none;
}

// The message for the entry at `index` with `fault`: its name, with its key
// where that is a string, and what is wrong.
[[gnu::cold]] std::string entryFaultText(const SMCMembers& members,
                                         const MachineProfile::SMCKey& record, std::size_t index,
                                         EntryFault fault) {
  const std::string key = members.keyText.text(record.key);
  std::string where = "smc[" + std::to_string(index) + "]";
  if (members.key.kind == EntryMember::Kind::text) where += " (" + quotedText(key) + ")";
  const auto notFourBytes = [](const char* name, const std::string& text) {
    return quotedText(name) + " " + quotedText(text) + " is not exactly four bytes";
  };
  const auto notWhole = [](const char* name, std::uint64_t max) {
    return quotedText(name) + " is not a whole number from 0 to " + std::to_string(max);
  };
  std::string what;
  switch (fault) {
    case EntryFault::none:
      break;
    case EntryFault::keyMissing:
      what = "\"key\" is missing";
      break;
    case EntryFault::keyNotString:
      what = "\"key\" is not a string";
      break;
    case EntryFault::keyNotFourBytes:
      what = notFourBytes("key", key);
      break;
    case EntryFault::typeMissing:
      what = "\"type\" is missing";
      break;
    case EntryFault::typeNotString:
      what = "\"type\" is not a string";
      break;
    case EntryFault::typeNotFourBytes:
      what = notFourBytes("type", members.typeText.text(record.type));
      break;
    case EntryFault::bytesMissing:
      what = "\"bytes\" is missing";
      break;
    case EntryFault::bytesNotString:
      what = "\"bytes\" is not a string";
      break;
    case EntryFault::bytesOddLength:
      what = "\"bytes\" has an odd number of hex digits";
      break;
    case EntryFault::bytesNotHex:
      what = "\"bytes\" is not hex";
      break;
    case EntryFault::sizeOutOfRange:
      what = notWhole("size", std::numeric_limits<std::uint32_t>::max());
      break;
    case EntryFault::attributesOutOfRange:
      what = notWhole("attributes", 255);
      break;
    case EntryFault::readableNotBoolean:
      what = "\"readable\" is not true or false";
      break;
    case EntryFault::claimsTooManyKeys:
      what = "claims more than " + std::to_string(kMaxKeyCount) + " keys";
      break;
  }
  return where + ": " + what;
}

// Checks the "hid" entries and words the faults of the document's members.
class EntryChecker {
 public:
  explicit EntryChecker(std::string& error) : error_(error) {}

  bool hidService(json& entry, std::size_t index, MachineProfile::HIDService& out) {
    const std::string where = "hid[" + std::to_string(index) + "]";
    if (!entry.is_object()) return fail(where, "not an object");
    if (auto product = entry.find("product"); product != entry.end()) {
      out.product = std::move(*product);
    }
    if (auto celsius = entry.find("celsius"); celsius != entry.end() && !celsius->is_null()) {
      if (!celsius->is_number()) return fail(where, "\"celsius\" is not a number or null");
      out.celsius = celsius->get<double>();
    }
    return true;
  }

  bool fail(const std::string& where, const std::string& what) {
    error_ = where + ": " + what;
    return false;
  }

 private:
  std::string& error_;
};

// The "smc" entries, made into records as the parser hands them over member
// by member, so that a profile of many keys is never built as a tree, nor an
// entry as an object. The first entry at fault is kept with its message and
// ends the judging, until a later "smc" list starts again.
class SMCEntries final : public ElementReader {
 public:
  // Room for `expected` entries is made when the list opens: after what the
  // reading itself allocates, so that nothing else stands beyond the room the
  // entries leave untouched.
  explicit SMCEntries(std::size_t expected) : expected_(expected) {}

  void arrayOpens() override {
    keys.clear();
    keys.reserve(expected_);
    error.reset();
  }

  // An entry that is not an object.
  void element(json&) override {
    if (!error) error = "smc[" + std::to_string(keys.size()) + "]: not an object";
  }

  // The entry's record is made as it opens, for its strings to be written
  // into; once an entry is at fault, the rest are read into a spare one.
  void objectOpens() override {
    members_.clear();
    record_ = error ? &spare_ : &keys.emplace_back();
  }
  // A container, whose kind alone matters.
  void member(std::string_view name, json&) override { setOther(name); }
  void stringMember(std::string_view name, std::string_view text) override {
    if (auto* slot = members_.slot(name)) members_.setText(*slot, text, *record_);
  }
  void unsignedMember(std::string_view name, std::uint64_t n) override {
    if (auto* slot = members_.slot(name)) {
      slot->kind = EntryMember::Kind::unsignedInteger;
      slot->unsignedValue = n;
    }
  }
  void integerMember(std::string_view name, std::int64_t n) override {
    if (auto* slot = members_.slot(name)) {
      slot->kind = EntryMember::Kind::signedInteger;
      slot->signedValue = n;
    }
  }
  void floatMember(std::string_view name, double) override { setOther(name); }
  void booleanMember(std::string_view name, bool b) override {
    if (auto* slot = members_.slot(name)) {
      slot->kind = EntryMember::Kind::boolean;
      slot->truth = b;
    }
  }
  void nullMember(std::string_view name) override { setOther(name); }
  void objectCloses() override {
    if (error) return;
    if (const EntryFault fault = checkEntry(members_, *record_); fault != EntryFault::none)
        [[unlikely]] {
      error = entryFaultText(members_, *record_, keys.size() - 1, fault);
      keys.pop_back();
    }
  }

  std::vector<MachineProfile::SMCKey> keys;
  std::optional<std::string> error;

 private:
  void setOther(std::string_view name) {
    if (auto* slot = members_.slot(name)) slot->kind = EntryMember::Kind::other;
  }

  SMCMembers members_;                        // of the entry being read
  MachineProfile::SMCKey* record_ = nullptr;  // of the entry being read
  MachineProfile::SMCKey spare_;
  std::size_t expected_;
};

// Reads the members of a parsed profile, the rules judged "model", then
// "smc", then "hid", entry by entry; a message without the source. The "smc"
// entries were judged as they were read, into `smcEntries`.
std::optional<MachineProfile> readProfile(json& document, SMCEntries& smcEntries,
                                          std::string& error) {
  if (!document.is_object()) {
    error = "document: not a JSON object";
    return std::nullopt;
  }
  MachineProfile profile;
  EntryChecker checker(error);
  if (auto model = document.find("model"); model != document.end()) {
    if (!model->is_string()) {
      checker.fail("\"model\"", "not a string");
      return std::nullopt;
    }
    profile.model = model->get<std::string>();
  }
  if (auto smc = document.find("smc"); smc != document.end()) {
    if (!smc->is_array()) {
      checker.fail("\"smc\"", "not an array");
      return std::nullopt;
    }
    if (smcEntries.error) {
      error = std::move(*smcEntries.error);
      return std::nullopt;
    }
    profile.smc = std::move(smcEntries.keys);
  }
  if (auto hid = document.find("hid"); hid != document.end()) {
    if (!hid->is_array()) {
      checker.fail("\"hid\"", "not an array");
      return std::nullopt;
    }
    profile.hid.resize(hid->size());
    for (std::size_t i = 0; i < hid->size(); ++i) {
      if (!checker.hidService((*hid)[i], i, profile.hid[i])) return std::nullopt;
    }
  }
  if (auto motion = document.find("motion"); motion != document.end()) {
    profile.motion = readMotion(*motion, &error);
    if (!profile.motion) return std::nullopt;
  }
  return profile;
}

}  // namespace

std::optional<MachineProfile> parseMachineProfile(std::string_view text, std::string_view source,
                                                  std::string* error) {
  // Room, made once, for as many entries as the text holds at the size of a
  // short entry as profiles are written, rather than grown (and touched anew)
  // by doubling; only the room the entries take is ever touched.
  constexpr std::size_t kShortEntryBytes = 64;
  SMCEntries smcEntries(text.size() / kShortEntryBytes);
  ParseOptions options;
  options.read = kProfileMembers;
  options.elements = ParseOptions::Elements{"smc[]", &smcEntries};
  options.libraryErrorText = true;
  std::string message;
  auto document = parseDocument(text, &message, options);
  std::optional<MachineProfile> profile;
  if (!document) {
    message = "document: " + message;
  } else {
    profile = readProfile(*document, smcEntries, message);
  }
  if (!profile && error) *error = std::string(source) + ": " + message;
  return profile;
}

}  // namespace sim

}  // namespace sensor_helper
