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

  // The reading walks the text with a pointer of its own, kept in a register
  // across the handler's calls: the helpers below take where they start and
  // give back where they stop.

  // The first byte at or after `p` that is not whitespace, or `end`. Most
  // often there is nothing to skip (a byte above a space cannot be
  // whitespace), or one whitespace byte and spaces (a space after a colon, a
  // line break and an indentation): the spaces after the first byte counted
  // in one word, the run's end then seen at once; any other run is skipped
  // apart.
  static const char* skipWhitespace(const char* p, const char* end) {
    if (p == end || static_cast<unsigned char>(*p) > ' ') return p;
    if constexpr (std::endian::native == std::endian::little) {
      if (end - p > 8 && is(kWhitespace, *p)) {
        std::uint64_t w;
        std::memcpy(&w, p + 1, 8);
        if (const std::uint64_t other = w ^ 0x2020202020202020; other != 0) {
          const char* const stop = p + 1 + std::countr_zero(other) / 8;
          if (static_cast<unsigned char>(*stop) > ' ') return stop;
        }
      }
    }
    return skipWhitespaceRun(p, end);
  }
  // A run of whitespace from `p` to its end, sixteen bytes at a time where
  // the processor compares that many at once, the first other byte found by
  // the mask of those that are whitespace.
  static const char* skipWhitespaceRun(const char* p, const char* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const auto equal = [&bytes](char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
      const __m128i whitespace = _mm_or_si128(_mm_or_si128(equal(' '), equal('\n')),
                                              _mm_or_si128(equal('\r'), equal('\t')));
      const auto other = ~static_cast<unsigned>(_mm_movemask_epi8(whitespace)) & 0xFFFFu;
      if (other != 0) return p + std::countr_zero(other);
      p += 16;
    }
#endif
    while (p != end && is(kWhitespace, *p)) ++p;
    return p;
  }
  // A run of whitespace as last seen at one place of the grammar (before a
  // key, before a value, after a value): most often the next run there is
  // the same line break and indentation, or the same single space, which one
  // comparison of a word then sees whole. Its bytes (fewer than eight, on a
  // little-endian processor) are whitespace the reading took already.
  struct LastRun {
    std::uint64_t bytes = 0;  // the run's bytes in the low ones of a word
    std::uint64_t mask = 0;   // ones over those bytes
    std::size_t length = 0;   // below eight
  };
  // The first byte at or after `p` that is not whitespace, or `end`: at once
  // when the bytes at `p` are the run `last` and a byte above a space (never
  // whitespace) follows it; else as skipWhitespace finds it, noted in `last`.
  // In line wherever it is called: a call would cost as much as the skip.
  [[gnu::always_inline]] static const char* skipWhitespace(const char* p, const char* end,
                                                           LastRun& last) {
    if constexpr (std::endian::native == std::endian::little) {
      if (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if ((w & last.mask) == last.bytes && static_cast<unsigned char>(p[last.length]) > ' ')
            [[likely]] {
          return p + last.length;
        }
        const char* const stop = skipWhitespace(p, end);
        if (const auto length = static_cast<std::size_t>(stop - p); length < 8) {
          last.length = length;
          last.mask = (std::uint64_t{1} << (8 * length)) - 1;
          last.bytes = w & last.mask;
        }
        return stop;
      }
    }
    return skipWhitespace(p, end);
  }
  // A string whose opening quote is at `p`, decoded into `scanned`: in the
  // text itself when each of its bytes stands for itself, else (an escape, a
  // multi-byte sequence) in string_. Where it ends, after its closing quote;
  // null when it is not a string.
  const char* scanString(const char* p, const char* end, std::string_view& scanned) {
    const char* const first = p + 1;
    const char* const stop = plainRun(first, end);
    if (stop == end || *stop != '"') [[unlikely]] {
      return scanDecodedString(first, end, scanned);
    }
    scanned = std::string_view(first, static_cast<std::size_t>(stop - first));
    return stop + 1;
  }
  // The same, for a string that is not plain bytes to its closing quote, from
  // its first byte: decoded into string_.
  const char* scanDecodedString(const char* first, const char* end, std::string_view& scanned);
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
  // The two bytes at `p` as one number, to compare two bytes at once.
  static std::uint16_t twoBytes(const char* p) {
    std::uint16_t bytes;
    std::memcpy(&bytes, p, 2);
    return bytes;
  }
  // Where the literal `word` at `p` ends; null when it is not there.
  static const char* scanLiteral(const char* p, const char* end, std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() ||
        std::memcmp(p, word.data(), word.size()) != 0) {
      return nullptr;
    }
    return p + word.size();
  }
  // A number at `p`, its text in numberText_ and its value in the member of
  // its kind; where it ends, null when no number token starts there.
  const char* scanNumber(const char* p, const char* end, NumberKind& kind);
  // The same for the most common number, read in line: one to nineteen
  // digits (always in range), without a leading zero unless it is "0", that
  // neither a digit, '.', 'e' nor 'E' follows. Its value goes to `value`;
  // null, with nothing read, for any other text. A byte stands at `first`.
  static const char* scanPlainInteger(const char* first, const char* end, std::uint64_t& value) {
    const auto digitOf = [](char c) {
      return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
    };
    std::uint64_t n = digitOf(*first);
    if (n > 9) return nullptr;
    const char* p = first + 1;
    if (n != 0) {
      const char* const limit = end - first > 19 ? first + 19 : end;
      for (unsigned d; p != limit && (d = digitOf(*p)) <= 9; ++p) n = n * 10 + d;
    }
    if (p != end && (digitOf(*p) <= 9 || *p == '.' || (*p | 0x20) == 'e')) return nullptr;
    value = n;
    return p;
  }

  // A value starts at `p` (after whitespace): the handler is told of it. A
  // container that opens with something in it is pushed on open_, and
  // `opened` set. Where the value ends (or, for a container, just after its
  // opening bracket); null with `outcome` set when reading ends there.
  // Whitespace within a container that opens is skipped by `beforeKey` or
  // `beforeElement`; `depth` counts the containers open.
  template <typename Handler>
  const char* value(Handler& handler, const char* p, const char* end, std::size_t& depth,
                    LastRun& beforeKey, LastRun& beforeElement, bool& opened, Outcome& outcome);

  std::string_view text_;
  // The containers open, innermost last: '{' for an object, '[' for an
  // array; the first `depth` bytes of open_ (a count the reading keeps),
  // which grows only when full.
  std::string open_;
  void pushOpen(std::size_t& depth, char c) {
    if (depth == open_.size()) open_.resize(2 * open_.size() + 16);
    open_[depth++] = c;
  }
  std::string string_;
  std::string keyBuffer_;  // the last key, when it held an escape
  std::string numberText_;
  std::uint64_t unsigned_ = 0;
  std::int64_t signed_ = 0;
  double float_ = 0;
};

template <typename Handler>
const char* JSONTokenizer::value(Handler& handler, const char* p, const char* end,
                                 std::size_t& depth, LastRun& beforeKey, LastRun& beforeElement,
                                 bool& opened, Outcome& outcome) {
  opened = false;
  outcome = Outcome::malformed;
  if (p == end) return nullptr;
  constexpr auto kUnknownSize = static_cast<std::size_t>(-1);
  bool go = true;
  switch (*p) {
    case '"': {
      std::string_view scanned;
      p = scanString(p, end, scanned);
      if (!p) return nullptr;
      go = handler.string(scanned);
      break;
    }
    case '{':
    case '[': {
      const bool object = *p == '{';
      if (!(object ? handler.start_object(kUnknownSize) : handler.start_array(kUnknownSize))) {
        outcome = Outcome::stopped;
        return nullptr;
      }
      // Whether it closes at once, seen past the whitespace that the first
      // key or element skips again: so that this run is the one remembered
      // there, as the runs between members or elements most often are.
      const char* const first = skipWhitespace(p + 1, end, object ? beforeKey : beforeElement);
      if (first != end && *first == (object ? '}' : ']')) {
        go = object ? handler.end_object() : handler.end_array();
        p = first + 1;
        break;
      }
      pushOpen(depth, object ? '{' : '[');
      opened = true;
      return p + 1;
    }
    case 't':
      p = scanLiteral(p, end, "true");
      if (!p) return nullptr;
      go = handler.boolean(true);
      break;
    case 'f':
      p = scanLiteral(p, end, "false");
      if (!p) return nullptr;
      go = handler.boolean(false);
      break;
    case 'n':
      p = scanLiteral(p, end, "null");
      if (!p) return nullptr;
      go = handler.null();
      break;
    default: {
      std::uint64_t n;
      if (const char* const after = scanPlainInteger(p, end, n)) {
        p = after;
        go = handler.number_unsigned(n);
        break;
      }
      NumberKind kind;
      p = scanNumber(p, end, kind);
      if (!p) return nullptr;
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
  if (!go) {
    outcome = Outcome::stopped;
    return nullptr;
  }
  outcome = Outcome::read;
  return p;
}

template <typename Handler>
JSONTokenizer::Outcome JSONTokenizer::read(Handler& handler) {
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  const char* p = text_.starts_with("\xEF\xBB\xBF") ? begin + 3 : begin;
  std::size_t depth = 0;
  // Whether the innermost container open is an object, so that a member's
  // key comes before its next value: the key is read in one place, so that
  // its reading stands in line.
  bool member = false;
  LastRun beforeKey, beforeMemberValue, beforeElement, afterValue;
  for (;;) {
    if (member) {
      p = skipWhitespace(p, end, beforeKey);
      if (p == end || *p != '"') return Outcome::malformed;
      std::string_view key;
      if (const char* const stop = plainRun(p + 1, end); stop != end && *stop == '"') [[likely]] {
        key = std::string_view(p + 1, static_cast<std::size_t>(stop - (p + 1)));
        p = stop + 1;
      } else {
        p = scanDecodedString(p + 1, end, key);
        if (!p) return Outcome::malformed;
        // Decoded: kept apart, so that the value's string does not overwrite it.
        keyBuffer_.swap(string_);
        key = keyBuffer_;
      }
      if (!handler.key(key)) return Outcome::stopped;
      // Most often the colon comes at once, and one space after it before
      // the value.
      if (end - p >= 3 && twoBytes(p) == twoBytes(": ") && static_cast<unsigned char>(p[2]) > ' ')
          [[likely]] {
        p += 2;
      } else {
        if (p == end || *p != ':') {
          p = skipWhitespace(p, end);
          if (p == end || *p != ':') return Outcome::malformed;
        }
        p = skipWhitespace(p + 1, end, beforeMemberValue);
      }
    } else {
      p = skipWhitespace(p, end, beforeElement);
    }
    // A value, after its whitespace; a container that opens has its first
    // one next.
    bool opened = false;
    Outcome outcome;
    p = value(handler, p, end, depth, beforeKey, beforeElement, opened, outcome);
    if (!p) return outcome;
    if (opened) {
      member = open_[depth - 1] == '{';
      continue;
    }
    // Whatever closes after it, up to a comma or the end of the text; most
    // often a comma at once.
    for (;;) {
      if (p != end && *p == ',' && depth != 0) {
        ++p;
        break;
      }
      p = skipWhitespace(p, end, afterValue);
      if (depth == 0) return p == end || *p == '\0' ? Outcome::read : Outcome::malformed;
      if (p == end) return Outcome::malformed;
      if (*p == ',') {
        ++p;
        break;
      }
      if (*p != (member ? '}' : ']')) return Outcome::malformed;
      ++p;
      --depth;
      const bool closed = member ? handler.end_object() : handler.end_array();
      if (!closed) return Outcome::stopped;
      member = depth != 0 && open_[depth - 1] == '{';
    }
  }
}

}  // namespace sensor_helper
