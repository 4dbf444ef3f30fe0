/*
 * Checks the escaping with a table of named inputs and expected outputs, then with every byte
 * value in one string.
 */
#include "client/text_escape.h"

#include <gtest/gtest.h>

namespace sensor_helper {

namespace {

struct Case {
  const char* name;
  std::string in;
  std::string shown;
};

TEST(EscapeControlCharacters, ShowsEveryControlAndStrayByteAsAVisibleEscape) {
  // NUL needs the string's length given, or the text would end at it. The C1 literal is split
  // because a hex escape would otherwise swallow the digits 31.
  const Case cases[] = {
      {"plain ASCII", "CPU Hottest Core", "CPU Hottest Core"},
      {"UTF-8 letters and symbols", "Temp \u00b0C \u00e9\u4e2d\U0001F321",
       "Temp \u00b0C \u00e9\u4e2d\U0001F321"},
      {"escape sequence", "\x1b[2J\x1b]0;title\x07", "\\e[2J\\e]0;title\\x07"},
      {"line controls", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"NUL and DEL", std::string("x\0y\x7f", 4), "x\\x00y\\x7f"},
      {"backslash stays unambiguous", "a\\nb", "a\\\\nb"},
      {"C1 control CSI",
       "\xc2\x9b"
       "31m",
       "\\u009b31m"},
      {"first C1 and first printable after it", "\xc2\x80\xc2\xa0", "\\u0080\u00a0"},
      {"stray continuation byte", "a\x80z", "a\\x80z"},
      {"truncated sequence at the end", "ab\xe2\x82", "ab\\xe2\\x82"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeControlCharacters(c.in), c.shown) << c.name;
  }
}

TEST(EscapeControlCharacters, OutputNeverHoldsAControlByte) {
  std::string every;
  // In rising order no lead byte is followed by a continuation byte (C2 is followed by C3), so
  // everything from 0x80 up takes the path for stray bytes.
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  for (char shown : escapeControlCharacters(every)) {
    const auto c = static_cast<unsigned char>(shown);
    EXPECT_FALSE(c < 0x20 || c == 0x7f) << static_cast<int>(c);
  }
}

}  // namespace

}  // namespace sensor_helper
