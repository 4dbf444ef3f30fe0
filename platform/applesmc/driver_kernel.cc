/*
 * Answers SMC key calls from the applesmc driver's files. firstMatchingService must succeed first:
 * it chooses raw mode, where the driver's own key table is read by index as needed, or attribute
 * mode, where a table is built at once from temperature labels and fan files. After
 * openUserClient, callStructMethod passes this object to answerSMCCall as the key store;
 * information, read and keyAtIndex look up a Key, and value fetches its bytes according to its
 * source. The table holds descriptions, while sensor values are read from the files at every
 * request.
 */
#include "platform/applesmc/driver_kernel.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/smc_data_type.h"

namespace sensor_helper {

namespace applesmc {

namespace {

using Type = platform::SMCDataType;

// Must not be 0, which firstMatchingService returns for no service.
constexpr platform::Kernel::Service kService = 1;
constexpr platform::Kernel::Connection kConnection = 0x5c;
// Beyond this many m°C either way no sp78 value exists (it holds -128 to
// 127.996 °C); checked first, so the arithmetic below cannot overflow.
constexpr long long kSp78LimitMillidegrees = 200'000;
constexpr int kMaxFans = 10;  // fan keys "F0.." to "F9.."; no key names a fan past that

// The first character lands in the highest byte, so "#KEY" is 0x234B4559 and codes sort as their
// names do. Four characters fill the code; a fifth would push the first out, hence the length
// checks before calls on text from files.
constexpr std::uint32_t codeOf(std::string_view text) {
  std::uint32_t code = 0;
  for (char c : text) code = (code << 8) | static_cast<std::uint8_t>(c);
  return code;
}

constexpr std::uint32_t kCountKey = codeOf("#KEY");

std::vector<std::uint8_t> bigEndian(std::uint32_t value, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[size - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return bytes;
}

// An attribute's text without its line end.
std::string_view line(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

// A decimal number alone on its line (trailing blanks allowed).
std::optional<long long> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12a" gives nothing rather than 12.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// N of "<prefix>N<suffix>", N from 1 up; nothing for any other name.
std::optional<int> numbered(std::string_view name, std::string_view prefix,
                            std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  // Makes sure prefix and suffix do not overlap and at least one character lies between them,
  // which front() below needs.
  if (name.size() <= prefix.size() + suffix.size()) return std::nullopt;
  const std::string_view digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // Six digits fit an int, and refusing a leading zero keeps "temp01_label" from counting as a
  // second name for sensor 1.
  if (digits.size() > 6 || digits.front() == '0') return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size() || value < 1) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

DriverKernel::DriverKernel(std::string directory, AttributeFiles& files)
    : directory_(std::move(directory)), files_(files) {}

std::string DriverKernel::path(std::string_view attribute) const {
  std::string result = directory_;
  result += '/';
  result += attribute;
  return result;
}

platform::Kernel::Service DriverKernel::firstMatchingService(std::string_view className) {
  mode_ = Mode::none;
  keys_.clear();
  known_.clear();
  byCode_.clear();
  rawComplete_ = false;
  if (className != "AppleSMC") return 0;
  const auto name = files_.read(path("name"));
  if (!name || line(*name) != "applesmc") return 0;
  // scanRaw reads just the key count; if that fails, the attribute scan still gets its chance.
  if (files_.writable(path("key_at_index")) && scanRaw()) {
    mode_ = Mode::raw;
  } else if (scanAttributes()) {
    mode_ = Mode::attributes;
  } else {
    // mode_ is still none here, so openUserClient refuses until a later match succeeds.
    return 0;
  }
  return kService;
}

bool DriverKernel::scanAttributes() {
  keys_.clear();
  byCode_.clear();
  auto names = files_.list(directory_);
  if (!names) return false;
  // In name order, whatever order the directory lists: of two labels naming
  // the same key, the same one wins every time.
  std::sort(names->begin(), names->end());
  int fans = 0;
  struct FanFile {
    std::string_view suffix;
    std::string_view key;
  };
  constexpr FanFile kFanFiles[] = {
      {"_input", "Ac"}, {"_min", "Mn"}, {"_max", "Mx"}, {"_output", "Tg"}};
  for (const auto& name : *names) {
    if (auto n = numbered(name, "temp", "_label")) {
      const auto label = files_.read(path(name));
      // A key name has exactly four characters; a label of another length cannot become a code.
      if (!label || line(*label).size() != 4) continue;
      keys_.push_back({codeOf(line(*label)),
                       Type::kSP78,
                       2,
                       Source::millidegrees,
                       "temp" + std::to_string(*n) + "_input",
                       {},
                       0});
      continue;
    }
    for (const auto& fan : kFanFiles) {
      const auto i = numbered(name, "fan", fan.suffix);
      if (!i || *i > kMaxFans) continue;
      // The highest fan number, not the number of files: with fan1 and fan3 alone, FNum says 3, so
      // a reader counting up from F0 still reaches F2.
      fans = std::max(fans, *i);
      // The driver counts fans from 1 and the keys from 0: "fan2_input" becomes "F1Ac".
      const std::string key = "F" + std::to_string(*i - 1) + std::string(fan.key);
      keys_.push_back({codeOf(key), Type::kFPE2, 2, Source::rpm, name, {}, 0});
    }
  }
  // The backend's own keys come first, so that a label naming one of them
  // (a "#KEY" or "FNum" temperature) loses to it below.
  keys_.insert(
      keys_.begin(),
      {{codeOf("FNum"), Type::kUI8, 1, Source::constant, "", {static_cast<std::uint8_t>(fans)}, 0},
       {kCountKey, Type::kUI32, 4, Source::constant, "", {}, 0}});
  // Must be stable: among equal codes the earlier entry stays first and is the one unique keeps.
  // Of two equal labels in temp10_label and temp1_label the former wins, since '0' sorts before
  // '_'.
  std::stable_sort(keys_.begin(), keys_.end(),
                   [](const Key& a, const Key& b) { return a.code < b.code; });
  keys_.erase(std::unique(keys_.begin(), keys_.end(),
                          [](const Key& a, const Key& b) { return a.code == b.code; }),
              keys_.end());
  // Positions are final only after the sort and the erase, so the index is built here.
  for (std::size_t i = 0; i < keys_.size(); ++i) byCode_.emplace(keys_[i].code, i);
  // The count includes "#KEY" itself and is known only once duplicates are gone; with no sensors
  // at all it is 2.
  keys_[byCode_.at(kCountKey)].bytes = bigEndian(static_cast<std::uint32_t>(keys_.size()), 4);
  return true;
}

bool DriverKernel::scanRaw() {
  const auto text = files_.read(path("key_count"));
  const auto count = text ? number(*text) : std::nullopt;
  if (!count || *count < 0) return false;
  const auto n = static_cast<std::size_t>(std::min<long long>(*count, kMaxRawKeys));
  // Empty entries that keyAt fills on first use, with known_ telling which are filled. A count of
  // 0 is accepted and gives an empty table.
  keys_.assign(n, Key{});
  known_.assign(n, false);
  byCode_.clear();
  rawComplete_ = false;
  return true;
}

// The key_at_index_* files describe whichever key is selected, a setting shared with other
// processes. So the selection is written, the files are read, and the selection is read back to
// confirm it, with a limited number of attempts.
std::optional<DriverKernel::Key> DriverKernel::rawEntry(std::uint32_t index) {
  const std::string selected = std::to_string(index);
  for (int attempt = 0; attempt < kSelectionAttempts; ++attempt) {
    if (!files_.write(path("key_at_index"), selected)) return std::nullopt;
    const auto name = files_.read(path("key_at_index_name"));
    const auto type = files_.read(path("key_at_index_type"));
    const auto size = files_.read(path("key_at_index_data_length"));
    const auto check = files_.read(path("key_at_index"));
    // Another reader moved the selection meanwhile: what was read may be another key's.
    if (!check || number(*check) != index) continue;
    // Judged only after the selection is confirmed, so that a read spoilt by another process leads
    // to a new attempt instead of a failure.
    if (!name || !type || !size) return std::nullopt;
    const auto length = number(*size);
    std::string typeText(line(*type));
    if (line(*name).size() != 4 || typeText.empty() || typeText.size() > 4 || !length ||
        *length < 0 || *length > 0xffff) {
      return std::nullopt;
    }
    typeText.resize(4, ' ');  // the driver drops a type's trailing blank ("ui8")
    return Key{codeOf(line(*name)),
               codeOf(typeText),
               static_cast<std::uint32_t>(*length),
               Source::raw,
               "",
               {},
               index};
  }
  return std::nullopt;
}

// A failed read leaves known_ false, so the next request for the index tries again. keys_ keeps
// its size between scans, so the pointer holds until the next firstMatchingService.
const DriverKernel::Key* DriverKernel::keyAt(std::uint32_t index) {
  if (index >= keys_.size()) return nullptr;
  if (mode_ == Mode::raw && !known_[index]) {
    auto entry = rawEntry(index);
    if (!entry) return nullptr;
    keys_[index] = std::move(*entry);
    known_[index] = true;
    // If two indices report the same code, the one read first keeps it.
    byCode_.try_emplace(keys_[index].code, index);
  }
  return &keys_[index];
}

void DriverKernel::completeRawTable() {
  for (std::uint32_t i = 0; i < keys_.size(); ++i) keyAt(i);
  // Set even when some entries could not be read, so that asking for an unknown key walks the
  // whole table once and not every time.
  rawComplete_ = true;
}

// In raw mode a code not met so far costs a walk through all indices; after that, misses are
// answered from byCode_ alone.
const DriverKernel::Key* DriverKernel::find(std::uint32_t code) {
  if (auto it = byCode_.find(code); it != byCode_.end()) return &keys_[it->second];
  if (mode_ != Mode::raw || rawComplete_) return nullptr;
  completeRawTable();
  if (auto it = byCode_.find(code); it != byCode_.end()) return &keys_[it->second];
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> DriverKernel::rawValue(const Key& key) {
  const std::string selected = std::to_string(key.index);
  for (int attempt = 0; attempt < kSelectionAttempts; ++attempt) {
    if (!files_.write(path("key_at_index"), selected)) return std::nullopt;
    const auto data = files_.read(path("key_at_index_data"));
    const auto name = files_.read(path("key_at_index_name"));
    // The name read after the data tells whether the data was this key's.
    if (!name || line(*name).size() != 4 || codeOf(line(*name)) != key.code) continue;
    if (!data) return std::nullopt;
    return std::vector<std::uint8_t>(data->begin(), data->end());
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> DriverKernel::value(const Key& key) {
  switch (key.source) {
    case Source::constant:
      return key.bytes;
    case Source::raw:
      return rawValue(key);
    case Source::millidegrees: {
      const auto text = files_.read(path(key.file));
      const auto millidegrees = text ? number(*text) : std::nullopt;
      if (!millidegrees) return std::nullopt;
      // sp78 counts 1/256 °C; the driver's steps of 250 m°C are 64 of them
      // exactly. Others round to the nearest, halves away from zero.
      if (*millidegrees < -kSp78LimitMillidegrees || *millidegrees > kSp78LimitMillidegrees) {
        return std::nullopt;
      }
      const long long scaled = *millidegrees * 256;
      // Adding 500 before dividing by 1000 rounds the magnitude: 48250 m°C gives 12352000, then
      // 12352, which is 0x3040 or 48.25 °C.
      const long long magnitude = ((scaled < 0 ? -scaled : scaled) + 500) / 1000;
      const long long raw = scaled < 0 ? -magnitude : magnitude;
      // The finer bound after rounding: 127998 m°C gives 32767 and passes, 127999 gives 32768 and
      // is refused, and -128000 gives exactly -32768.
      if (raw < -32768 || raw > 32767) return std::nullopt;
      const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(raw));
      return bigEndian(bits, 2);
    }
    case Source::rpm: {
      const auto text = files_.read(path(key.file));
      const auto rpm = text ? number(*text) : std::nullopt;
      // fpe2 holds quarter RPM in 16 bits.
      if (!rpm || *rpm < 0 || *rpm > 0x3fff) return std::nullopt;
      // 2000 RPM becomes 8000, or bytes 0x1F 0x40. The largest value let through, 16383, becomes
      // 65532 and still fits.
      return bigEndian(static_cast<std::uint32_t>(*rpm) * 4, 2);
    }
  }
  return std::nullopt;
}

int DriverKernel::openUserClient(Service service, std::uint32_t type, Connection* connection) {
  if (service != kService || mode_ == Mode::none || type != 0 || connection == nullptr) {
    return SMCParam::kBadArgument;
  }
  *connection = kConnection;
  // All connections share one number, so this count alone tells whether any is open; close lowers
  // it but never below 0.
  ++openConnections_;
  return 0;
}

void DriverKernel::release(Service) {}

void DriverKernel::close(Connection connection) {
  if (connection == kConnection && openConnections_ > 0) --openConnections_;
}

int DriverKernel::callStructMethod(Connection connection, std::uint32_t selector, const void* input,
                                   std::size_t inputSize, void* output, std::size_t* outputSize) {
  if (connection != kConnection || openConnections_ == 0) return SMCParam::kBadArgument;
  return platform::answerSMCCall(*this, selector, input, inputSize, output, outputSize);
}

std::optional<platform::SMCKeyStore::Information> DriverKernel::information(std::uint32_t code) {
  const Key* key = find(code);
  if (key == nullptr) return std::nullopt;
  return Information{key->size, key->type, 0};
}

// A key not in the table and a key whose value cannot be had now give different errors, so a
// caller can tell a vanished reading from an unknown name.
platform::SMCKeyStore::Read DriverKernel::read(std::uint32_t code, std::span<std::uint8_t> bytes) {
  const Key* key = find(code);
  if (key == nullptr) return {SMCParam::kKeyNotFound};
  const auto value = this->value(*key);
  if (!value) return {SMCParam::kNotReadable};
  // Copies no more than the caller's buffer takes, and returns the size copied, which may be less
  // than the value's.
  const std::size_t size = std::min(value->size(), bytes.size());
  std::copy_n(value->begin(), size, bytes.begin());
  return {0, size};
}

// In raw mode the index is the driver's own; in attribute mode it is the position in the table
// sorted by code.
std::optional<std::uint32_t> DriverKernel::keyAtIndex(std::uint32_t index) {
  const Key* key = keyAt(index);
  if (key == nullptr) return std::nullopt;
  return key->code;
}

}  // namespace applesmc

}  // namespace sensor_helper
