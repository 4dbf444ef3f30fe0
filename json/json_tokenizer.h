// The tokenizer that decides whether a text is JSON, for the document reader
// (json_document.cc): one pass over the bytes, no recursion, calling its
// handler for each value as the library's SAX interface would. It accepts
// exactly the texts the library accepts: RFC 8259 with well-formed UTF-8,
// escapes whose surrogates pair, an optional UTF-8 byte-order mark at the
// start, whitespace around one value and nothing else, any depth. As in the
// library, a NUL byte where a token could start ends the text.
//
// Numbers reach the handler as the library hands them: a whole-number text in
// range as an unsigned or signed 64-bit integer, any other as a double with its
// text; one beyond the range of a double goes to `numberBeyondRange` with its
// text, and the handler says whether reading goes on.
//
// It says only whether the text is JSON, not how it is not: wording a fault is
// the caller's. One object per text, used by one thread; a handler returning
// false stops it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sensor_helper {

class JSONTokenizer {
 public:
  enum class Outcome {
    read,       // the whole text was JSON and the handler took every value
    stopped,    // the handler said stop
    malformed,  // the text is not JSON
  };

  explicit JSONTokenizer(std::string_view text) : text_(text) {}

  // Handler: null(), boolean(bool), number_integer(std::int64_t),
  // number_unsigned(std::uint64_t), number_float(double, const std::string&),
  // numberBeyondRange(const std::string&), string(std::string_view),
  // key(std::string_view), start_object(std::size_t), end_object(),
  // start_array(std::size_t), end_array(), each returning whether to go on.
  // A string value is valid during the call; a key until the next key.
  template <typename Handler>
  Outcome read(Handler& handler);

 private:
  enum class NumberKind { unsignedInteger, signedInteger, floating, beyondRange };

  // What a byte can be, by a table: whitespace, or a byte that stands for
  // itself in a string (not a quote, backslash, control character or part of
  // a multi-byte sequence).
  static constexpr unsigned char kWhitespace = 1;
  static constexpr unsigned char kPlainInString = 2;
  static constexpr auto kByteClasses = [] {
    std::array<unsigned char, 256> classes{};
    for (const char c : {' ', '\n', '\r', '\t'})
      classes[static_cast<unsigned char>(c)] = kWhitespace;
    for (unsigned b = 0x20; b < 0x80; ++b) {
      if (b != '"' && b != '\\') classes[b] |= kPlainInString;
    }
    return classes;
  }();
  static bool is(unsigned char byteClass, char c) {
    return (kByteClasses[static_cast<unsigned char>(c)] & byteClass) != 0;
  }

  // Most often there is nothing to skip, or one space (after a colon): both
  // are seen here, in line, and any longer run is skipped apart.
  void skipWhitespace() {
    const char* const p = text_.data() + at_;
    const std::size_t left = text_.size() - at_;
    if (left != 0 && !is(kWhitespace, *p)) return;
    if (left >= 2 && *p == ' ' && !is(kWhitespace, p[1])) {
      ++at_;
      return;
    }
    skipWhitespaceRun();
  }
  // Walked with a pointer of its own: a byte read through text_ could be
  // at_ itself as far as the compiler knows, which would reload both each step.
  // A run (a line break and an indentation) is skipped sixteen bytes at a
  // time where the processor compares that many at once, the first other
  // byte found by the mask of those that are whitespace.
  void skipWhitespaceRun() {
    const char* const begin = text_.data();
    const char* const end = begin + text_.size();
    const char* p = begin + at_;
#if defined(__SSE2__)
    while (end - p >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const auto equal = [&bytes](char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
      const __m128i whitespace = _mm_or_si128(_mm_or_si128(equal(' '), equal('\n')),
                                              _mm_or_si128(equal('\r'), equal('\t')));
      const auto other = ~static_cast<unsigned>(_mm_movemask_epi8(whitespace)) & 0xFFFFu;
      if (other != 0) {
        at_ =
            static_cast<std::size_t>(p - begin) + static_cast<std::size_t>(std::countr_zero(other));
        return;
      }
      p += 16;
    }
#endif
    while (p != end && is(kWhitespace, *p)) ++p;
    at_ = static_cast<std::size_t>(p - begin);
  }
  // The end of the text, or a NUL byte where a token could start: the
  // library ends a text there.
  bool atEnd() const { return at_ == text_.size() || text_[at_] == '\0'; }
  bool next(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // A string whose opening quote is at at_, decoded: scanned_ shows it, in
  // the text itself when each of its bytes stands for itself, else (an
  // escape, a multi-byte sequence) in string_.
  bool scanString() {
    const char* const begin = text_.data();
    const char* const end = begin + text_.size();
    const char* const first = begin + at_ + 1;
    const char* const stop = plainRun(first, end);
    if (stop == end || *stop != '"') return scanDecodedString();
    scanned_ = std::string_view(first, static_cast<std::size_t>(stop - first));
    at_ = static_cast<std::size_t>(stop - begin) + 1;
    return true;
  }
  // The same, for a string that is not plain bytes to its closing quote:
  // decoded into string_.
  bool scanDecodedString();
  // The first byte in [p, end) that does not stand for itself in a string
  // (kPlainInString), or `end`. Eight bytes at a time while eight remain, each
  // word asked at once whether any byte is a quote, a backslash, below 0x20 or
  // above 0x7F; of several, the lowest flag marks the first such byte exactly,
  // since a borrow runs only upwards from a byte that flags.
  // Where the processor compares sixteen bytes at once, that comes first:
  // a byte below 0x20 or above 0x7F is one below 0x20 as a signed byte.
  static const char* plainRun(const char* p, const char* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                        _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                                           _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
      if (const auto found = static_cast<unsigned>(_mm_movemask_epi8(special)); found != 0) {
        return p + std::countr_zero(found);
      }
      p += 16;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kOnes = 0x0101010101010101;
      constexpr std::uint64_t kHigh = 0x8080808080808080;
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t backslash = w ^ (kOnes * '\\');
        const std::uint64_t flags =
            (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
             ((w - kOnes * 0x20) & ~w) | w) &
            kHigh;
        if (flags != 0) return p + std::countr_zero(flags) / 8;
        p += 8;
      }
    }
    while (p != end && is(kPlainInString, *p)) ++p;
    return p;
  }
  // The literal `word` at at_.
  bool scanLiteral(std::string_view word);
  // A number at at_, its text in numberText_ and its value in the member of
  // its kind; absent when no number token starts there.
  bool scanNumber(NumberKind& kind);
  // The same for the most common number, read in line: one to nineteen
  // digits (always in range), without a leading zero unless it is "0", that
  // neither a digit, '.', 'e' nor 'E' follows. Its value goes to unsigned_;
  // false, with nothing read, for any other text.
  bool scanPlainInteger() {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const char* const begin = text_.data();
    const char* const end = begin + text_.size();
    const char* const first = begin + at_;
    if (first == end || !digit(*first)) return false;
    std::uint64_t value = static_cast<std::uint64_t>(*first - '0');
    const char* p = first + 1;
    if (value != 0) {
      const char* const limit = end - first > 19 ? first + 19 : end;
      while (p != limit && digit(*p)) value = value * 10 + static_cast<std::uint64_t>(*p++ - '0');
    }
    if (p != end && (digit(*p) || *p == '.' || *p == 'e' || *p == 'E')) return false;
    unsigned_ = value;
    at_ = static_cast<std::size_t>(p - begin);
    return true;
  }

  // A value starts at at_ (after whitespace): the handler is told of it. A
  // container that opens with something in it is pushed on open_ and
  // `opened` set.
  template <typename Handler>
  Outcome value(Handler& handler, bool& opened);
  // A member's key and its colon, at at_ after whitespace.
  template <typename Handler>
  Outcome key(Handler& handler);

  std::string_view text_;
  std::size_t at_ = 0;
  // The containers open, innermost last: '{' for an object, '[' for an
  // array; the first `depth_` bytes of open_, which grows only when full.
  std::string open_;
  std::size_t depth_ = 0;
  void pushOpen(char c) {
    if (depth_ == open_.size()) open_.resize(2 * open_.size() + 16);
    open_[depth_++] = c;
  }
  std::string string_;
  std::string keyBuffer_;  // the last key, when it held an escape
  std::string_view scanned_;
  std::string numberText_;
  std::uint64_t unsigned_ = 0;
  std::int64_t signed_ = 0;
  double float_ = 0;
};

template <typename Handler>
JSONTokenizer::Outcome JSONTokenizer::key(Handler& handler) {
  skipWhitespace();
  if (at_ >= text_.size() || text_[at_] != '"' || !scanString()) return Outcome::malformed;
  if (scanned_.data() == string_.data()) {
    // Decoded: kept apart, so that the value's string does not overwrite it.
    keyBuffer_.swap(string_);
    scanned_ = keyBuffer_;
  }
  if (!handler.key(scanned_)) return Outcome::stopped;
  if (next(':')) return Outcome::read;  // most often at once
  skipWhitespace();
  return next(':') ? Outcome::read : Outcome::malformed;
}

template <typename Handler>
JSONTokenizer::Outcome JSONTokenizer::value(Handler& handler, bool& opened) {
  opened = false;
  if (at_ >= text_.size()) return Outcome::malformed;
  constexpr auto kUnknownSize = static_cast<std::size_t>(-1);
  bool go = true;
  switch (text_[at_]) {
    case '{':
      ++at_;
      if (!handler.start_object(kUnknownSize)) return Outcome::stopped;
      skipWhitespace();
      if (next('}')) return handler.end_object() ? Outcome::read : Outcome::stopped;
      pushOpen('{');
      opened = true;
      return Outcome::read;
    case '[':
      ++at_;
      if (!handler.start_array(kUnknownSize)) return Outcome::stopped;
      skipWhitespace();
      if (next(']')) return handler.end_array() ? Outcome::read : Outcome::stopped;
      pushOpen('[');
      opened = true;
      return Outcome::read;
    case '"':
      if (!scanString()) return Outcome::malformed;
      go = handler.string(scanned_);
      break;
    case 't':
      if (!scanLiteral("true")) return Outcome::malformed;
      go = handler.boolean(true);
      break;
    case 'f':
      if (!scanLiteral("false")) return Outcome::malformed;
      go = handler.boolean(false);
      break;
    case 'n':
      if (!scanLiteral("null")) return Outcome::malformed;
      go = handler.null();
      break;
    default: {
      if (scanPlainInteger()) {
        go = handler.number_unsigned(unsigned_);
        break;
      }
      NumberKind kind;
      if (!scanNumber(kind)) return Outcome::malformed;
      switch (kind) {
        case NumberKind::unsignedInteger:
          go = handler.number_unsigned(unsigned_);
          break;
        case NumberKind::signedInteger:
          go = handler.number_integer(signed_);
          break;
        case NumberKind::floating:
          go = handler.number_float(float_, numberText_);
          break;
        case NumberKind::beyondRange:
          go = handler.numberBeyondRange(numberText_);
          break;
      }
    }
  }
  return go ? Outcome::read : Outcome::stopped;
}

template <typename Handler>
JSONTokenizer::Outcome JSONTokenizer::read(Handler& handler) {
  at_ = 0;
  depth_ = 0;
  if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
  // Whether a member's key comes before the next value: read in one place,
  // so that the key's reading stands in line.
  bool member = false;
  for (;;) {
    if (member) {
      const Outcome outcome = key(handler);
      if (outcome != Outcome::read) return outcome;
    }
    // A value; a container that opens has its first one next.
    skipWhitespace();
    bool opened = false;
    const Outcome outcome = value(handler, opened);
    if (outcome != Outcome::read) return outcome;
    if (opened) {
      member = open_[depth_ - 1] == '{';
      continue;
    }
    // Whatever closes after it, up to a comma or the end of the text; most
    // often a comma at once.
    for (;;) {
      if (depth_ != 0 && next(',')) {
        member = open_[depth_ - 1] == '{';
        break;
      }
      skipWhitespace();
      if (depth_ == 0) return atEnd() ? Outcome::read : Outcome::malformed;
      if (next(',')) {
        member = open_[depth_ - 1] == '{';
        break;
      }
      const bool object = open_[depth_ - 1] == '{';
      if (!next(object ? '}' : ']')) return Outcome::malformed;
      --depth_;
      if (!(object ? handler.end_object() : handler.end_array())) return Outcome::stopped;
    }
  }
}

}  // namespace sensor_helper
