#include "platform/sim/profile_scanner.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "json/json_number.h"
#include "platform/bytes.h"
#include "platform/sim/profile_key_count.h"

namespace sim {

namespace {

// One pass over the text; every step answers false when the text leaves the
// accepted subset, and the whole scan then gives up.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<MachineProfile> document() {
    MachineProfile profile;
    profile.smc.reserve(keyRoomFor(std::string_view(p_, static_cast<std::size_t>(end_ - p_))));
    bool model = false, smc = false, hid = false;
    skipSpace();
    if (!take('{')) return std::nullopt;
    if (!members([&](std::string_view name) {
          if (name == "model" && !model) return model = asciiString(profile.model);
          if (name == "smc" && !smc) return smc = list([&] { return smcKey(profile); });
          if (name == "hid" && !hid) return hid = list([&] { return hidService(profile); });
          return false;
        })) {
      return std::nullopt;
    }
    skipSpace();
    if (p_ != end_) return std::nullopt;
    return profile;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // The next byte after any space, taken when it is `c`.
  bool take(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A string of printable ASCII without escapes, its text in place: member
  // names and hex.
  bool plainString(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    while (p_ != end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  // A string of ASCII: printable bytes, and escapes of ASCII characters
  // ("\n", "\u0000"); nothing above 0x7f, which the library would have to
  // check as UTF-8.
  bool asciiString(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    while (p_ != end_ && *p_ != '"') {
      // A run of printable bytes is taken whole.
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && *p_ >= 0x20 && *p_ <= 0x7e) ++p_;
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_ || *p_ == '"') break;
      const auto c = static_cast<unsigned char>(*p_++);
      if (c != '\\') return false;
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          if (end_ - p_ < 4 || p_[0] != '0' || p_[1] != '0') return false;
          const auto high = platform::hexDigit(p_[2]);
          const auto low = platform::hexDigit(p_[3]);
          if (!high || !low || *high > 7) return false;
          out += static_cast<char>(*high << 4 | *low);
          p_ += 4;
          break;
        }
        default:
          return false;
      }
    }
    if (p_ == end_) return false;
    ++p_;
    return true;
  }

  // The members of an object whose "{" is taken: `member` reads the value of
  // each name, and answers false for a name it does not accept.
  template <typename Member>
  bool members(Member&& member) {
    if (take('}')) return true;
    do {
      std::string_view name;
      if (!plainString(name) || !take(':') || !member(name)) return false;
    } while (take(','));
    return take('}');
  }

  // An array of elements that `element` reads.
  template <typename Element>
  bool list(Element&& element) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!element()) return false;
    } while (take(','));
    return take(']');
  }

  bool literal(std::string_view word) {
    skipSpace();
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A number token in JSON's grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool numberToken(std::string_view& out) {
    skipSpace();
    const char* start = p_;
    auto digits = [&] {
      const char* first = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != first;
    };
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ != end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    return true;
  }

  // A whole number written as plain digits, from 0 to `max`.
  bool plainUnsigned(std::uint64_t max, std::uint64_t& out) {
    std::string_view token;
    if (!numberToken(token) || token.size() > 10) return false;
    std::uint64_t value = 0;
    for (const char c : token) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > max) return false;
    out = value;
    return true;
  }

  // A finite number as the library's reader gives it: a whole number through
  // its 64-bit integer, any other through strtod.
  bool finiteNumber(double& out) {
    std::string_view token;
    if (!numberToken(token)) return false;
    if (auto whole = exactInteger(token)) {
      out = static_cast<double>(*whole);
      return true;
    }
    const std::string copy(token);
    out = std::strtod(copy.c_str(), nullptr);
    return std::isfinite(out);
  }

  bool fourBytes(std::array<std::uint8_t, 4>& out) {
    if (!asciiString(text_) || text_.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(text_[i]);
    return true;
  }

  bool hexBytes(KeyBytes& out) {
    std::string_view text;
    if (!plainString(text)) return false;
    auto bytes = KeyBytes::fromHex(text);
    if (!bytes) return false;
    out = std::move(*bytes);
    return true;
  }

  bool smcKey(MachineProfile& profile) {
    if (!take('{')) return false;
    MachineProfile::SMCKey entry;
    bool key = false, type = false, bytes = false, size = false, attributes = false,
         readable = false;
    std::uint64_t sizeValue = 0, attributesValue = 0;
    if (!members([&](std::string_view name) {
          if (name == "key" && !key) return key = fourBytes(entry.key);
          if (name == "type" && !type) return type = fourBytes(entry.type);
          if (name == "bytes" && !bytes) return bytes = hexBytes(entry.bytes);
          if (name == "size" && !size) return size = plainUnsigned(0xffff'ffff, sizeValue);
          if (name == "attributes" && !attributes) {
            return attributes = plainUnsigned(255, attributesValue);
          }
          if (name == "readable" && !readable) {
            readable = true;
            entry.readable = literal("true");
            return entry.readable || literal("false");
          }
          return false;
        })) {
      return false;
    }
    if (!key || !type || !bytes) return false;
    entry.size = static_cast<std::uint32_t>(size ? sizeValue : entry.bytes.size());
    entry.attributes = static_cast<std::uint8_t>(attributesValue);
    if (auto claimed = claimedKeyCount(entry); claimed && *claimed > kMaxKeyCount) {
      return false;
    }
    profile.smc.push_back(std::move(entry));
    return true;
  }

  bool hidService(MachineProfile& profile) {
    if (!take('{')) return false;
    MachineProfile::HIDService service;
    bool product = false, celsius = false;
    if (!members([&](std::string_view name) {
          if (name == "product" && !product) {
            product = true;
            skipSpace();
            if (p_ != end_ && *p_ != '"') {
              std::uint64_t number = 0;
              if (!plainUnsigned(0xffff'ffff, number)) return false;
              service.product = nlohmann::json(number);  // as the library gives it: unsigned
              return true;
            }
            std::string text;
            if (!asciiString(text)) return false;
            service.product = nlohmann::json(std::move(text));
            return true;
          }
          if (name == "celsius" && !celsius) {
            celsius = true;
            if (literal("null")) return true;
            double value = 0;
            if (!finiteNumber(value)) return false;
            service.celsius = value;
            return true;
          }
          return false;
        })) {
      return false;
    }
    profile.hid.push_back(std::move(service));
    return true;
  }

  const char* p_;
  const char* end_;
  std::string text_;  // a key or type as read, kept to reuse its room
};

}  // namespace

std::optional<MachineProfile> scanMachineProfile(std::string_view text) {
  return Scanner(text).document();
}

}  // namespace sim
