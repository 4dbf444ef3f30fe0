/*
 * Scans the JSON strings and numbers that the tokenizer's inline shortcuts leave over: strings
 * with an escape or a multi-byte sequence, and numbers that are not short plain integers. Each
 * scanner returns the position just after its token, or null when the text is malformed. Results
 * stay in members of the tokenizer that the next scan of the same sort overwrites, so the caller
 * must hand them on or move them away first.
 */
#include "json/json_tokenizer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace sensor_helper {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The bounds default to those of an ordinary continuation byte; callers narrow them only for the
// second byte of a sequence.
bool continuation(unsigned char b, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return b >= low && b <= high;
}

// The length of the well-formed UTF-8 sequence of two or more bytes at the
// start of `s` (Unicode's table of well-formed byte sequences: no overlong
// form, no surrogate, nothing beyond U+10FFFF); zero when there is none.
std::size_t utf8SequenceLength(std::string_view s) {
  // Past the end this gives 0, which is no continuation byte, so a sequence cut short fails
  // without a length check of its own.
  const auto byte = [&](std::size_t i) -> unsigned char {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
  };
  const unsigned char b0 = byte(0);
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which take one
  // byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) return continuation(byte(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After 0xE0 a second byte below 0xA0 would encode a value under 0x800; after 0xED one above
    // 0x9F would encode a surrogate.
    const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
    return continuation(byte(1), low, high) && continuation(byte(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After 0xF0 a second byte below 0x90 would encode a value under 0x10000; after 0xF4 one above
    // 0x8F would pass 0x10FFFF.
    const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
    return continuation(byte(1), low, high) && continuation(byte(2)) && continuation(byte(3)) ? 4
                                                                                              : 0;
  }
  return 0;
}

// The four hex digits at the start of `s` as a number.
std::optional<unsigned> hexQuad(std::string_view s) {
  if (s.size() < 4) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = s[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value << 4 | digit;
  }
  return value;
}

// Does not check its argument: the caller has already refused lone surrogates, and a joined pair
// cannot exceed 0x10FFFF. For example, 0xE9 becomes the bytes 0xC3 0xA9.
void appendUTF8(std::string& out, unsigned codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | codePoint >> 6);
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | codePoint >> 12);
    out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | codePoint >> 18);
    out += static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

}  // namespace

// Alternates between copying a run of plain bytes and handling the one byte that ended it. The
// view handed back points into string_, so it lasts only until the next call; read() swaps a
// decoded key into keyBuffer_ for that reason.
const char* JSONTokenizer::scanDecodedString(const char* first, const char* end,
                                             std::string_view& scanned) {
  const std::string_view text(first, static_cast<std::size_t>(end - first));
  string_.clear();
  std::size_t i = 0;
  for (;;) {
    const std::size_t runStart = i;
    i = static_cast<std::size_t>(plainRun(first + i, end) - first);
    string_.append(text.data() + runStart, i - runStart);
    if (i >= text.size()) return nullptr;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '"') {
      scanned = string_;
      return first + i + 1;
    }
    if (b < 0x20) return nullptr;
    if (b >= 0x80) {
      const std::size_t length = utf8SequenceLength(text.substr(i));
      if (length == 0) return nullptr;
      string_.append(text.data() + i, length);
      i += length;
      continue;
    }
    // An escape.
    if (++i >= text.size()) return nullptr;
    // The index moves past the escape letter here, so the 'u' case finds it at the first hex
    // digit.
    switch (text[i++]) {
      case '"':
        string_ += '"';
        break;
      case '\\':
        string_ += '\\';
        break;
      case '/':
        string_ += '/';
        break;
      case 'b':
        string_ += '\b';
        break;
      case 'f':
        string_ += '\f';
        break;
      case 'n':
        string_ += '\n';
        break;
      case 'r':
        string_ += '\r';
        break;
      case 't':
        string_ += '\t';
        break;
      case 'u': {
        // The index may equal the text's size here; substr then gives an empty view, which hexQuad
        // refuses.
        const auto unit = hexQuad(text.substr(i));
        if (!unit) return nullptr;
        i += 4;
        unsigned codePoint = *unit;
        if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) return nullptr;  // a lone low surrogate
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
          // A high surrogate: its low one must follow at once.
          if (text.substr(i, 2) != "\\u") return nullptr;
          const auto low = hexQuad(text.substr(i + 2));
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return nullptr;
          i += 6;
          // Each surrogate carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
          // 0x1F600.
          codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (*low - 0xDC00);
        }
        appendUTF8(string_, codePoint);
        break;
      }
      default:
        return nullptr;
    }
  }
}

// Stops at the first byte that cannot continue the number and leaves judging it to the caller:
// "01" ends after the zero, and read() then refuses the 1. numberText_ is filled only for the two
// kinds that go through a double.
const char* JSONTokenizer::scanNumber(const char* first, const char* end, NumberKind& kind) {
  const std::string_view text(first, static_cast<std::size_t>(end - first));
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i - from;
  };
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  // The integer part, its magnitude kept while it fits: up to 19 digits
  // always do, and are taken without a check.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
  bool fits = true;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (i < text.size() && text[i] >= '1' && text[i] <= '9') {
    // The largest 19-digit number, 9999999999999999999, is below 2^64, so the first loop cannot
    // overflow.
    const std::size_t safeEnd = std::min(text.size(), i + 19);
    do {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
      ++i;
    } while (i < safeEnd && isDigit(text[i]));
    while (i < text.size() && isDigit(text[i])) {
      const auto digit = static_cast<std::uint64_t>(text[i] - '0');
      // Tested before multiplying: after 1844674407370955161 a digit 5 still fits and a 6 does
      // not. Once false it stays false, and the wrapped magnitude is no longer used.
      fits = fits && magnitude <= (kMax - digit) / 10;
      magnitude = magnitude * 10 + digit;
      ++i;
    }
  } else {
    return nullptr;
  }
  bool whole = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return nullptr;
    whole = false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return nullptr;
    whole = false;
  }
  // As the library reads a number: an integer when it is one and fits, else a
  // double.
  constexpr auto kMostNegative = std::uint64_t{1} << 63;
  if (whole && fits && !negative) {
    unsigned_ = magnitude;
    kind = NumberKind::unsignedInteger;
    return first + i;
  }
  if (whole && fits && magnitude <= kMostNegative) {
    // 2^63 has no positive signed counterpart to negate, so the minimum is set directly. "-0" also
    // comes this way and gives the signed integer 0.
    signed_ = magnitude == kMostNegative ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
    kind = NumberKind::signedInteger;
    return first + i;
  }
  // strtod needs a terminated string, which the view into the text does not promise.
  numberText_.assign(text.substr(0, i));
  float_ = std::strtod(numberText_.c_str(), nullptr);
  // Overflow gives an infinity, so 1e400 is beyond range, while an underflow such as 1e-400 stays
  // finite and counts as floating.
  kind = std::isfinite(float_) ? NumberKind::floating : NumberKind::beyondRange;
  return first + i;
}

}  // namespace sensor_helper
