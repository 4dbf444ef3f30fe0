#include "json/json_document.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "json/json_number.h"

namespace {

using nlohmann::json;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the number token at the start of `text`, scanned as the
// library's lexer scans one: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?.
// Zero when no complete token starts there.
std::size_t numberLength(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i - start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return 0;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return 0;
  }
  return i;
}

bool beyondDouble(std::string_view token) {
  const std::string copy(token);
  errno = 0;
  return !std::isfinite(std::strtod(copy.c_str(), nullptr));
}

// Builds the tree through the library's public SAX interface, keeping only the
// members on the paths read (all of them without a list) and turning
// whole-valued number texts into integers.
class DocumentBuilder final : public nlohmann::json_sax<json> {
 public:
  DocumentBuilder(json& root, std::optional<MemberPaths> read,
                  const std::vector<NumberOverflow>& blanked)
      : root_(root), read_(read), blanked_(blanked) {}

  bool null() override { return value(nullptr); }
  bool boolean(bool b) override { return value(b); }
  bool number_integer(number_integer_t n) override { return number(n); }
  bool number_unsigned(number_unsigned_t n) override { return number(n); }
  bool number_float(number_float_t n, const string_t& text) override {
    if (auto whole = exactInteger(text)) return number(*whole);
    return number(n);
  }
  bool string(string_t& s) override { return value(std::move(s)); }
  bool binary(binary_t& b) override { return value(json::binary(std::move(b))); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& exception) override {
    // A number beyond range inside a skipped member: parse again with it
    // blanked out.
    overflowSkipped_ = exception.id == 406 && (skipping_ > 0 || !wanted(pathHere()));
    message = exception.what();
    return false;
  }

  std::string message;
  bool overflowSkipped() const { return overflowSkipped_; }

 private:
  struct Frame {
    json* container;
    std::string path;
  };

  // The path of the value that starts now.
  std::string pathHere() const {
    if (frames_.empty()) return {};
    const Frame& parent = frames_.back();
    if (parent.container->is_array()) return parent.path + "[]";
    return parent.path.empty() ? key_ : parent.path + "." + key_;
  }

  bool wanted(const std::string& path) const {
    if (!read_ || frames_.empty()) return true;
    return std::find(read_->begin(), read_->end(), path) != read_->end() ||
           (keepAllDepth_ > 0 && keepAllDepth_ <= frames_.size());
  }

  template <typename T>
  bool number(T n) {
    const std::size_t ordinal = numbers_++;
    const auto blanked =
        std::find_if(blanked_.begin(), blanked_.end(),
                     [&](const NumberOverflow& o) { return o.ordinal == ordinal; });
    if (blanked != blanked_.end()) {
      if (skipping_ > 0 || !wanted(pathHere())) return true;
      message = numberOverflowMessage(blanked->token);
      return false;
    }
    return value(n);
  }

  template <typename T>
  bool value(T&& v) {
    if (skipping_ > 0) return true;
    const std::string path = pathHere();
    if (!wanted(path)) return true;
    place(json(std::forward<T>(v)));
    return true;
  }

  bool open(json container) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    std::string path = pathHere();
    if (!wanted(path)) {
      skipping_ = 1;
      return true;
    }
    const bool listed = read_ && std::find(read_->begin(), read_->end(), path) != read_->end() &&
                        std::none_of(read_->begin(), read_->end(), [&](std::string_view p) {
                          return p.size() > path.size() && p.starts_with(path) &&
                                 (p[path.size()] == '.' || p[path.size()] == '[');
                        });
    json* placed = place(std::move(container));
    frames_.push_back({placed, std::move(path)});
    // A listed member with nothing listed below it keeps all it holds.
    if (listed && keepAllDepth_ == 0) keepAllDepth_ = frames_.size();
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    if (keepAllDepth_ == frames_.size()) keepAllDepth_ = 0;
    frames_.pop_back();
    return true;
  }

  json* place(json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& container = *frames_.back().container;
    if (container.is_array()) {
      container.push_back(std::move(v));
      return &container.back();
    }
    json& slot = container[key_];
    slot = std::move(v);
    return &slot;
  }

  json& root_;
  std::optional<MemberPaths> read_;
  const std::vector<NumberOverflow>& blanked_;
  std::vector<Frame> frames_;
  std::string key_;
  std::size_t skipping_ = 0;      // depth inside a skipped container
  std::size_t keepAllDepth_ = 0;  // frame depth of a listed member kept whole
  std::size_t numbers_ = 0;
  bool overflowSkipped_ = false;
};

bool parseInto(json& root, std::string_view text, std::optional<MemberPaths> read,
               const std::vector<NumberOverflow>& blanked, std::string& message,
               bool& overflowSkipped) {
  DocumentBuilder builder(root, read, blanked);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    builder.message = e.what();
  }
  message = builder.message;
  overflowSkipped = builder.overflowSkipped();
  return ok;
}

std::optional<json> parse(std::string_view text, std::string* error,
                          std::optional<MemberPaths> read) {
  json root;
  std::string message;
  bool overflowSkipped = false;
  bool ok = parseInto(root, text, read, {}, message, overflowSkipped);
  if (!ok && overflowSkipped) {
    std::string blankedText(text);
    const std::vector<NumberOverflow> blanked = blankNumberOverflows(blankedText);
    root = json();
    ok = parseInto(root, blankedText, read, blanked, message, overflowSkipped);
  }
  if (!ok) {
    if (error)
      *error = message.empty() ? "not a JSON document" : "not JSON: " + plainErrorText(message);
    return std::nullopt;
  }
  return root;
}

}  // namespace

// The numbers found are those that stand where a value may stand (after the
// start, "[", "," or ":").
std::vector<NumberOverflow> blankNumberOverflows(std::string& text) {
  std::vector<NumberOverflow> found;
  std::size_t ordinal = 0;
  bool valuePlace = true;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (valuePlace && (c == '-' || isDigit(c))) {
      const std::size_t length = numberLength(std::string_view(text).substr(i));
      if (length > 0) {
        const std::string_view token = std::string_view(text).substr(i, length);
        if (beyondDouble(token)) {
          found.push_back({ordinal, std::string(token)});
          text.replace(i, length, "0" + std::string(length - 1, ' '));
        }
        ++ordinal;
        i += length - 1;
        valuePlace = false;
        continue;
      }
    }
    inString = c == '"';
    valuePlace = c == '[' || c == ',' || c == ':';
  }
  return found;
}

std::string numberOverflowMessage(const std::string& token) {
  return "[json.exception.out_of_range.406] number overflow parsing '" + token + "'";
}

std::string plainErrorText(std::string text) {
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    text.erase(0, end == std::string::npos ? text.size() : end + 2);
  }
  if (text.starts_with("parse error at ")) text.erase(0, 15);
  if (const auto dash = text.find(" - "); dash != std::string::npos) {
    if (const auto colon = text.rfind(": ", dash); colon != std::string::npos) {
      text = text.substr(0, colon + 2) + text.substr(dash + 3);
    }
  }
  return text;
}

std::optional<json> parseDocument(std::string_view text, std::string* error) {
  return parse(text, error, std::nullopt);
}

std::optional<json> parseDocument(std::string_view text, std::string* error, MemberPaths read) {
  return parse(text, error, read);
}

std::string jsonTypeName(const json& value) { return value.type_name(); }

std::optional<std::int64_t> jsonInteger(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto magnitude = value.get<std::uint64_t>();
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(magnitude);
    }
  }
  return std::nullopt;
}

std::string quotedText(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
}
