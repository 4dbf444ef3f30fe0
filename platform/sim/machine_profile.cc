#include "platform/sim/machine_profile.h"

#include <algorithm>
#include <limits>

#include "json/json_document.h"
#include "json/json_number.h"
#include "platform/bytes.h"
#include "platform/linux/read_file.h"
#include "platform/sim/motion_reader.h"
#include "platform/sim/profile_key_count.h"
#include "platform/sim/profile_scanner.h"

namespace sim {

namespace {

using nlohmann::json;

// The members of one "smc" entry as the text gave them (the last of a name
// wins); a container stands as an empty one of its kind.
struct KeyMembers {
  std::optional<json> key, type, bytes, size, attributes, readable;
};

// The members of one "hid" entry.
struct ServiceMembers {
  std::optional<json> product, celsius;
};

// Checks the members of one entry and makes its record, with the messages
// that name the entry.
class EntryChecker {
 public:
  explicit EntryChecker(std::string& error) : error_(error) {}

  bool smcKey(const KeyMembers& m, std::size_t index, MachineProfile::SMCKey& out) {
    // The entry's name in a message, made only when one is written.
    auto where = [&] {
      std::string text = "smc[" + std::to_string(index) + "]";
      if (m.key && m.key->is_string()) text += " (" + quotedText(m.key->get<std::string>()) + ")";
      return text;
    };
    if (!fourBytes(m.key, where, "key", out.key) || !fourBytes(m.type, where, "type", out.type)) {
      return false;
    }
    if (!m.bytes) return fail(where(), "\"bytes\" is missing");
    if (!m.bytes->is_string()) return fail(where(), "\"bytes\" is not a string");
    const auto& hex = m.bytes->get_ref<const std::string&>();
    if (hex.size() % 2 != 0) return fail(where(), "\"bytes\" has an odd number of hex digits");
    auto bytes = KeyBytes::fromHex(hex);
    if (!bytes) return fail(where(), "\"bytes\" is not hex");
    out.bytes = std::move(*bytes);
    std::uint64_t size = out.bytes.size();
    std::uint64_t attributes = 0;
    if (!unsignedMember(m.size, where, "size", std::numeric_limits<std::uint32_t>::max(), size) ||
        !unsignedMember(m.attributes, where, "attributes", 255, attributes)) {
      return false;
    }
    out.size = static_cast<std::uint32_t>(size);
    out.attributes = static_cast<std::uint8_t>(attributes);
    if (m.readable) {
      if (!m.readable->is_boolean()) return fail(where(), "\"readable\" is not true or false");
      out.readable = m.readable->get<bool>();
    }
    if (auto claimed = claimedKeyCount(out); claimed && *claimed > kMaxKeyCount) {
      return fail(where(), "claims more than " + std::to_string(kMaxKeyCount) + " keys");
    }
    return true;
  }

  bool hidService(ServiceMembers& m, std::size_t index, MachineProfile::HIDService& out) {
    if (m.product) out.product = std::move(*m.product);
    if (m.celsius && !m.celsius->is_null()) {
      if (!m.celsius->is_number()) {
        return fail("hid[" + std::to_string(index) + "]", "\"celsius\" is not a number or null");
      }
      out.celsius = m.celsius->get<double>();
    }
    return true;
  }

  bool fail(const std::string& where, const std::string& what) {
    error_ = where + ": " + what;
    return false;
  }

 private:
  template <typename Where>
  bool fourBytes(const std::optional<json>& member, const Where& where, const char* name,
                 std::array<std::uint8_t, 4>& out) {
    if (!member) return fail(where(), quotedText(name) + " is missing");
    if (!member->is_string()) return fail(where(), quotedText(name) + " is not a string");
    const auto& text = member->get_ref<const std::string&>();
    if (text.size() != 4) {
      return fail(where(),
                  quotedText(name) + " " + quotedText(text) + " is not exactly four bytes");
    }
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(text[i]);
    return true;
  }

  template <typename Where>
  bool unsignedMember(const std::optional<json>& member, const Where& where, const char* name,
                      std::uint64_t max, std::uint64_t& out) {
    if (!member) return true;
    auto whole = jsonInteger(*member);
    if (!member->is_number() || !whole || *whole < 0 || static_cast<std::uint64_t>(*whole) > max) {
      return fail(where(),
                  quotedText(name) + " is not a whole number from 0 to " + std::to_string(max));
    }
    out = static_cast<std::uint64_t>(*whole);
    return true;
  }

  std::string& error_;
};

// Reads a profile in one pass of the library's SAX parser, straight into key
// records: no document tree. It keeps parsing after the first broken rule so
// that a text that is not JSON is told as such, and it tells the broken rules
// in the order the members are read: "model", then "smc", then "hid".
class ProfileLoader final : public nlohmann::json_sax<json> {
 public:
  // Which part of the document the parser is in.
  enum class Place { top, smc, smcEntry, hid, hidEntry };

  // `blanked`: the numbers beyond double range blanked out of the text, when
  // it is read again after the library stopped at one in an ignored member.
  ProfileLoader(std::string_view text, const std::vector<NumberOverflow>& blanked)
      : blanked_(blanked) {
    profile_.smc.reserve(keyRoomFor(text));
  }

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool b) override { return scalar(json(b)); }
  bool number_integer(number_integer_t n) override { return number(json(n)); }
  bool number_unsigned(number_unsigned_t n) override { return number(json(n)); }
  bool number_float(number_float_t n, const string_t& text) override {
    if (auto whole = exactInteger(text)) return number(json(*whole));
    return number(json(n));
  }
  bool string(string_t& s) override { return scalar(json(std::move(s))); }
  bool binary(binary_t&) override { return scalar(json()); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& exception) override {
    parseError_ = exception.what();
    overflowIgnored_ = exception.id == 406 && ignored();
    return false;
  }

  // The parser stopped at a number beyond double range in an ignored member.
  bool overflowIgnored() const { return overflowIgnored_; }

  // What stopped the parser when it threw instead.
  void thrown(const std::exception& exception) { parseError_ = exception.what(); }

  // The profile, or nothing and the message (without the source).
  std::optional<MachineProfile> result(bool parsed, std::string& error) {
    if (!parsed) {
      error = parseError_.empty() ? "document: not a JSON document"
                                  : "document: not JSON: " + parseError_;
      return std::nullopt;
    }
    for (const std::string* broken : {&documentError_, &modelError_, &smcError_, &hidError_}) {
      if (!broken->empty()) {
        error = *broken;
        return std::nullopt;
      }
    }
    return std::move(profile_);
  }

 private:
  // The value that starts now is an unknown member's or lies inside one:
  // skipped whatever it holds.
  bool ignored() const {
    if (skipDepth_ > 0) return ignoring_;
    if (stack_.empty()) return false;
    switch (stack_.back()) {
      case Place::top:
        return key_ != "model" && key_ != "smc" && key_ != "hid";
      case Place::smcEntry:
        return key_ != "key" && key_ != "type" && key_ != "bytes" && key_ != "size" &&
               key_ != "attributes" && key_ != "readable";
      case Place::hidEntry:
        return key_ != "product" && key_ != "celsius";
      default:
        return false;
    }
  }

  // A number; one blanked out of the text is skipped where it is ignored and
  // stops the reading anywhere else, as the library would have.
  bool number(json value) {
    const std::size_t ordinal = numbers_++;
    if (nextBlanked_ < blanked_.size() && blanked_[nextBlanked_].ordinal == ordinal) {
      const NumberOverflow& blanked = blanked_[nextBlanked_++];
      if (ignored()) return true;
      parseError_ = numberOverflowMessage(blanked.token);
      return false;
    }
    return scalar(std::move(value));
  }

  bool scalar(json value) {
    if (skipDepth_ > 0) return product_ ? buildProduct(std::move(value), false) : true;
    if (stack_.empty()) {
      documentError_ = "document: not a JSON object";
      return true;
    }
    switch (stack_.back()) {
      case Place::top:
        if (key_ == "model") {
          modelError_.clear();
          if (value.is_string()) {
            profile_.model = value.get<std::string>();
          } else {
            modelError_ = "\"model\": not a string";
          }
        } else if (key_ == "smc" || key_ == "hid") {
          startList(key_ == "smc");
          listError(key_ == "smc") = quotedText(key_) + ": not an array";
        }
        return true;
      case Place::smc:
        return entryNotObject(true);
      case Place::hid:
        return entryNotObject(false);
      case Place::smcEntry:
        return keyMember(std::move(value));
      case Place::hidEntry:
        return serviceMember(std::move(value));
      default:
        return true;
    }
  }

  bool open(json container) {
    if (skipDepth_ > 0) {
      if (product_) return buildProduct(std::move(container), true);
      ++skipDepth_;
      return true;
    }
    const bool isObject = container.is_object();
    if (stack_.empty()) {
      if (!isObject) {
        documentError_ = "document: not a JSON object";
        return skip();
      }
      stack_.push_back(Place::top);
      return true;
    }
    const Place parent = stack_.back();
    if (parent == Place::top && stack_.size() == 1 && (key_ == "smc" || key_ == "hid")) {
      const bool smc = key_ == "smc";
      startList(smc);
      if (!container.is_array()) {
        listError(smc) = quotedText(key_) + ": not an array";
        return skip();
      }
      stack_.push_back(smc ? Place::smc : Place::hid);
      return true;
    }
    if (parent == Place::top && stack_.size() == 1 && key_ == "model") {
      modelError_ = "\"model\": not a string";
      return skip();
    }
    if (parent == Place::smc || parent == Place::hid) {
      if (!isObject) {
        entryNotObject(parent == Place::smc);
        return skip();
      }
      if (parent == Place::smc) {
        keyMembers_ = KeyMembers{};
      } else {
        serviceMembers_ = ServiceMembers{};
      }
      stack_.push_back(parent == Place::smc ? Place::smcEntry : Place::hidEntry);
      return true;
    }
    if (parent == Place::hidEntry && key_ == "product") {
      // Any JSON value: built as a small tree of its own.
      productStack_.clear();
      serviceMembers_.product = std::move(container);
      productStack_.push_back(&*serviceMembers_.product);
      product_ = true;
      ignoring_ = false;
      skipDepth_ = 1;
      return true;
    }
    const bool unknown = ignored();
    if (parent == Place::smcEntry) {
      keyMember(std::move(container));
    } else if (parent == Place::hidEntry) {
      serviceMember(std::move(container));
    }
    return skip(unknown);
  }

  bool close() {
    if (skipDepth_ > 0) {
      if (product_) productStack_.pop_back();
      if (--skipDepth_ == 0) product_ = false;
      return true;
    }
    const Place place = stack_.back();
    stack_.pop_back();
    if (place == Place::smcEntry) finishKey();
    if (place == Place::hidEntry) finishService();
    return true;
  }

  // Skips the container that starts now: an unknown member's (`unknown`) or
  // one already told as wrong.
  bool skip(bool unknown = false) {
    skipDepth_ = 1;
    ignoring_ = unknown;
    return true;
  }

  // A new list of that name replaces an earlier one, as a later member does.
  void startList(bool smc) {
    listError(smc).clear();
    if (smc) {
      profile_.smc.clear();
      smcIndex_ = 0;
    } else {
      profile_.hid.clear();
      hidIndex_ = 0;
    }
  }

  std::string& listError(bool smc) { return smc ? smcError_ : hidError_; }

  bool entryNotObject(bool smc) {
    std::size_t& index = smc ? smcIndex_ : hidIndex_;
    if (listError(smc).empty()) {
      listError(smc) = (smc ? "smc[" : "hid[") + std::to_string(index) + "]: not an object";
    }
    ++index;
    return true;
  }

  bool keyMember(json value) {
    if (key_ == "key") {
      keyMembers_.key = std::move(value);
    } else if (key_ == "type") {
      keyMembers_.type = std::move(value);
    } else if (key_ == "bytes") {
      keyMembers_.bytes = std::move(value);
    } else if (key_ == "size") {
      keyMembers_.size = std::move(value);
    } else if (key_ == "attributes") {
      keyMembers_.attributes = std::move(value);
    } else if (key_ == "readable") {
      keyMembers_.readable = std::move(value);
    }
    return true;
  }

  bool serviceMember(json value) {
    if (key_ == "product") {
      serviceMembers_.product = std::move(value);
    } else if (key_ == "celsius") {
      serviceMembers_.celsius = std::move(value);
    }
    return true;
  }

  // Inside a product: a scalar or container joins the tree being built.
  bool buildProduct(json value, bool container) {
    json& parent = *productStack_.back();
    json* placed = nullptr;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      placed = &parent.back();
    } else {
      placed = &(parent[key_] = std::move(value));
    }
    if (container) {
      productStack_.push_back(placed);
      ++skipDepth_;
    }
    return true;
  }

  void finishKey() {
    const std::size_t index = smcIndex_++;
    if (!smcError_.empty()) return;
    MachineProfile::SMCKey record;
    EntryChecker checker(smcError_);
    if (checker.smcKey(keyMembers_, index, record)) profile_.smc.push_back(std::move(record));
  }

  void finishService() {
    const std::size_t index = hidIndex_++;
    if (!hidError_.empty()) return;
    MachineProfile::HIDService record;
    EntryChecker checker(hidError_);
    if (checker.hidService(serviceMembers_, index, record)) {
      profile_.hid.push_back(std::move(record));
    }
  }

  MachineProfile profile_;
  std::vector<Place> stack_;
  std::string key_;
  std::size_t skipDepth_ = 0;  // depth inside a value that is skipped (or a product)
  bool product_ = false;       // the skipped value is a product being built
  std::vector<json*> productStack_;
  KeyMembers keyMembers_;
  ServiceMembers serviceMembers_;
  std::size_t smcIndex_ = 0;
  std::size_t hidIndex_ = 0;
  std::string parseError_;
  const std::vector<NumberOverflow>& blanked_;
  std::size_t nextBlanked_ = 0;  // the first of blanked_ not yet read
  std::size_t numbers_ = 0;      // the number values read so far
  bool ignoring_ = false;        // the skipped value is an unknown member's
  bool overflowIgnored_ = false;
  std::string documentError_, modelError_, smcError_, hidError_;
};

}  // namespace

namespace {

// One pass of the library's parser; `overflowIgnored` tells that it stopped at
// a number beyond double range in an ignored member.
std::optional<MachineProfile> parseOnce(std::string_view text,
                                        const std::vector<NumberOverflow>& blanked,
                                        std::string& message, bool& overflowIgnored) {
  ProfileLoader loader(text, blanked);
  bool parsed = false;
  try {
    parsed = json::sax_parse(text.data(), text.data() + text.size(), &loader);
  } catch (const std::exception& exception) {
    loader.thrown(exception);
    parsed = false;
  }
  overflowIgnored = !parsed && loader.overflowIgnored();
  return loader.result(parsed, message);
}

}  // namespace

std::optional<MachineProfile> parseMachineProfileWithLibrary(std::string_view text,
                                                             std::string_view source,
                                                             std::string* error) {
  std::string message;
  bool overflowIgnored = false;
  auto profile = parseOnce(text, {}, message, overflowIgnored);
  if (overflowIgnored) {
    // The library stops at a number beyond double range wherever it stands;
    // an unknown member may hold one, so read again with them blanked out.
    std::string blankedText(text);
    const std::vector<NumberOverflow> blanked = blankNumberOverflows(blankedText);
    message.clear();
    profile = parseOnce(blankedText, blanked, message, overflowIgnored);
  }
  if (!profile && error) *error = std::string(source) + ": " + message;
  return profile;
}

std::optional<MachineProfile> parseMachineProfile(std::string_view text, std::string_view source,
                                                  std::string* error) {
  if (auto scanned = scanMachineProfile(text)) return scanned;
  return parseMachineProfileWithLibrary(text, source, error);
}

std::optional<MachineProfile> loadMachineProfile(const std::string& path, std::string* error) {
  constexpr std::size_t kMaxProfileBytes = 64 << 20;
  const auto text = host::readRegularFileText(path, kMaxProfileBytes, error);
  if (!text) return std::nullopt;
  auto profile = parseMachineProfile(text->view(), path, error);
  // How the readings move, when the profile says (read apart from the rest).
  if (profile && !readMotion(text->view(), path, &profile->motion, error)) return std::nullopt;
  return profile;
}

}  // namespace sim
