#include "platform/sim/machine_profile.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "json/json_document.h"
#include "platform/linux/read_file.h"

namespace sim {

namespace {

using nlohmann::json;

// No controller lists anywhere near this many keys; a profile that claims more
// would make every enumeration walk for hours.
constexpr std::uint32_t kMaxKeyCount = 100'000;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class ProfileReader {
 public:
  ProfileReader(std::string_view source, std::string* error) : source_(source), error_(error) {}

  bool fail(const std::string& where, const std::string& what) {
    if (error_) *error_ = std::string(source_) + ": " + where + ": " + what;
    return false;
  }

  bool fourBytes(const json& entry, const std::string& where, const char* name,
                 std::array<std::uint8_t, 4>& out) {
    auto it = entry.find(name);
    if (it == entry.end()) return fail(where, quotedText(name) + " is missing");
    if (!it->is_string()) return fail(where, quotedText(name) + " is not a string");
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() != 4) {
      return fail(where, quotedText(name) + " " + quotedText(text) + " is not exactly four bytes");
    }
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(text[i]);
    return true;
  }

  bool unsignedMember(const json& entry, const std::string& where, const char* name,
                      std::uint64_t max, std::uint64_t& out) {
    auto it = entry.find(name);
    if (it == entry.end()) return true;
    auto whole = jsonInteger(*it);
    if (!it->is_number() || !whole || *whole < 0 || static_cast<std::uint64_t>(*whole) > max) {
      return fail(where, quotedText(name) + " is not a whole number from 0 to " + std::to_string(max));
    }
    out = static_cast<std::uint64_t>(*whole);
    return true;
  }

  bool smcKey(const json& entry, const std::string& index, MachineProfile::SMCKey& out) {
    std::string where = "smc[" + index + "]";
    if (!entry.is_object()) return fail(where, "not an object");
    if (auto key = entry.find("key"); key != entry.end() && key->is_string()) {
      where += " (" + quotedText(key->get<std::string>()) + ")";
    }
    if (!fourBytes(entry, where, "key", out.key) || !fourBytes(entry, where, "type", out.type)) {
      return false;
    }
    auto bytes = entry.find("bytes");
    if (bytes == entry.end()) return fail(where, "\"bytes\" is missing");
    if (!bytes->is_string()) return fail(where, "\"bytes\" is not a string");
    const auto& hex = bytes->get_ref<const std::string&>();
    if (hex.size() % 2 != 0) return fail(where, "\"bytes\" has an odd number of hex digits");
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const int high = hexDigit(hex[i]);
      const int low = hexDigit(hex[i + 1]);
      if (high < 0 || low < 0) return fail(where, "\"bytes\" is not hex");
      out.bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    std::uint64_t size = out.bytes.size();
    std::uint64_t attributes = 0;
    if (!unsignedMember(entry, where, "size", std::numeric_limits<std::uint32_t>::max(), size) ||
        !unsignedMember(entry, where, "attributes", 255, attributes)) {
      return false;
    }
    out.size = static_cast<std::uint32_t>(size);
    out.attributes = static_cast<std::uint8_t>(attributes);
    if (auto readable = entry.find("readable"); readable != entry.end()) {
      if (!readable->is_boolean()) return fail(where, "\"readable\" is not true or false");
      out.readable = readable->get<bool>();
    }
    if (auto claimed = keyCount(out); claimed && *claimed > kMaxKeyCount) {
      return fail(where, "claims more than " + std::to_string(kMaxKeyCount) + " keys");
    }
    return true;
  }

  // The count a listed "#KEY" holds as the device reports it (the value bytes
  // zero-padded to the reported size, at most 32), for the two types that can
  // hold a count large enough to make an enumeration walk for hours.
  static std::optional<double> keyCount(const MachineProfile::SMCKey& entry) {
    if (entry.key != std::array<std::uint8_t, 4>{'#', 'K', 'E', 'Y'} || entry.size != 4) {
      return std::nullopt;
    }
    std::array<std::uint8_t, 4> b{};
    std::copy_n(entry.bytes.begin(), std::min<std::size_t>(entry.bytes.size(), 4), b.begin());
    if (entry.type == std::array<std::uint8_t, 4>{'u', 'i', '3', '2'}) {
      return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
             (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    }
    if (entry.type == std::array<std::uint8_t, 4>{'f', 'l', 't', ' '}) {
      const std::uint32_t bits = (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) |
                                 (std::uint32_t{b[1]} << 8) | std::uint32_t{b[0]};
      return static_cast<double>(std::bit_cast<float>(bits));
    }
    return std::nullopt;
  }

  bool hidService(const json& entry, const std::string& index, MachineProfile::HIDService& out) {
    const std::string where = "hid[" + index + "]";
    if (!entry.is_object()) return fail(where, "not an object");
    if (auto product = entry.find("product"); product != entry.end()) out.product = *product;
    if (auto celsius = entry.find("celsius"); celsius != entry.end() && !celsius->is_null()) {
      if (!celsius->is_number()) return fail(where, "\"celsius\" is not a number or null");
      out.celsius = celsius->get<double>();
    }
    return true;
  }

  template <typename T, typename ReadEntry>
  bool list(const json& document, const char* name, std::vector<T>& out, ReadEntry read) {
    auto it = document.find(name);
    if (it == document.end()) return true;
    if (!it->is_array()) return fail(quotedText(name), "not an array");
    for (std::size_t i = 0; i < it->size(); ++i) {
      T entry;
      if (!(this->*read)((*it)[i], std::to_string(i), entry)) return false;
      out.push_back(std::move(entry));
    }
    return true;
  }

  std::optional<MachineProfile> profile(std::string_view text) {
    std::string parseError;
    auto document = parseDocument(text, &parseError);
    if (!document) {
      fail("document", parseError);
      return std::nullopt;
    }
    if (!document->is_object()) {
      fail("document", "not a JSON object");
      return std::nullopt;
    }
    MachineProfile result;
    if (auto model = document->find("model"); model != document->end()) {
      if (!model->is_string()) {
        fail("\"model\"", "not a string");
        return std::nullopt;
      }
      result.model = model->get<std::string>();
    }
    if (!list(*document, "smc", result.smc, &ProfileReader::smcKey) ||
        !list(*document, "hid", result.hid, &ProfileReader::hidService)) {
      return std::nullopt;
    }
    return result;
  }

 private:
  std::string_view source_;
  std::string* error_;
};

}  // namespace

std::optional<MachineProfile> parseMachineProfile(std::string_view text, std::string_view source,
                                                  std::string* error) {
  return ProfileReader(source, error).profile(text);
}

std::optional<MachineProfile> loadMachineProfile(const std::string& path, std::string* error) {
  constexpr std::size_t kMaxProfileBytes = 64 << 20;
  auto text = host::readRegularFile(path, kMaxProfileBytes, error);
  if (!text) return std::nullopt;
  return parseMachineProfile(*text, path, error);
}

}  // namespace sim
