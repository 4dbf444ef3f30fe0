#include "json/json_number.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace sensor_helper {

namespace {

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
  return !std::isfinite(std::strtod(copy.c_str(), nullptr));
}

}  // namespace

std::optional<std::int64_t> exactInteger(std::string_view text) {
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;

  std::string digits;
  std::int64_t fractionLength = 0;
  while (i < text.size() && isDigit(text[i])) digits += text[i++];
  if (digits.empty()) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) {
      digits += text[i++];
      ++fractionLength;
    }
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponentNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponentNegative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    while (i < text.size() && isDigit(text[i])) {
      // Any exponent beyond a million is out of range either way.
      if (exponent < 1'000'000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (exponentNegative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  digits.erase(0, first);

  // The value is digits * 10^scale.
  const std::int64_t scale = exponent - fractionLength;
  if (scale < 0) {
    const auto dropped = static_cast<std::size_t>(-scale);
    if (dropped >= digits.size()) return std::nullopt;  // a non-zero value below 1
    if (digits.find_first_not_of('0', digits.size() - dropped) != std::string::npos) {
      return std::nullopt;
    }
    digits.resize(digits.size() - dropped);
  } else {
    if (scale > 19) return std::nullopt;
    digits.append(static_cast<std::size_t>(scale), '0');
  }
  if (digits.size() > 19) return std::nullopt;

  std::uint64_t magnitude = 0;
  for (char c : digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  constexpr std::uint64_t kMaxPositive = 9223372036854775807ULL;
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  if (magnitude == kMaxPositive + 1) return INT64_MIN;
  return -static_cast<std::int64_t>(magnitude);
}

// Replaces each number beyond the range of a double in `text` by a zero of the
// same length, so that every later position stays where it was, and lists them
// in text order. The numbers found are those that stand where a value may
// stand (after the start, "[", "," or ":").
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

// The library's message for such a number.
std::string numberOverflowMessage(const std::string& token) {
  return "[json.exception.out_of_range.406] number overflow parsing '" + token + "'";
}

}  // namespace sensor_helper
