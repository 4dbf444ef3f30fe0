// The tokenizer takes exactly the texts the library takes and hands over the
// same values in the same order: judged side by side with the library's own
// SAX parser on the edges of the grammar and on every one-byte change of a few
// documents.
#include "json/json_tokenizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

namespace sensor_helper {

namespace {

using nlohmann::json;

// Writes down each value as it comes; the same log from the tokenizer and from
// the library's parser. A number beyond range ends the log as the library ends
// it, with its text; a text that is not JSON ends it with "malformed".
class EventLog final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return note("null"); }
  bool boolean(bool b) override { return note(b ? "true" : "false"); }
  bool number_integer(number_integer_t n) override { return note("i:" + std::to_string(n)); }
  bool number_unsigned(number_unsigned_t n) override { return note("u:" + std::to_string(n)); }
  bool number_float(number_float_t n, const string_t& text) override {
    char value[32];
    std::snprintf(value, sizeof value, "%.17g", n);
    return note("f:" + text + "=" + value);
  }
  bool numberBeyondRange(const std::string& token) {
    note("beyond:" + token);
    return false;
  }
  bool string(string_t& s) override { return note("s:" + s); }
  bool string(std::string_view s) { return note("s:" + std::string(s)); }
  bool binary(binary_t&) override { return note("binary"); }
  bool start_object(std::size_t) override { return note("{"); }
  bool key(string_t& k) override { return note("k:" + k); }
  bool key(std::string_view k) { return note("k:" + std::string(k)); }
  bool end_object() override { return note("}"); }
  bool start_array(std::size_t) override { return note("["); }
  bool end_array() override { return note("]"); }
  bool parse_error(std::size_t, const std::string& token,
                   const nlohmann::detail::exception& e) override {
    note(e.id == 406 ? "beyond:" + token : "malformed");
    return false;
  }

  std::vector<std::string> events;

 private:
  bool note(std::string event) {
    events.push_back(std::move(event));
    return true;
  }
};

std::vector<std::string> libraryEvents(std::string_view text) {
  EventLog log;
  try {
    json::sax_parse(text.begin(), text.end(), &log);
  } catch (const std::exception&) {
    log.events.push_back("threw");
  }
  return log.events;
}

std::vector<std::string> tokenizerEvents(std::string_view text) {
  EventLog log;
  const auto outcome = JSONTokenizer(text).read(log);
  if (outcome == JSONTokenizer::Outcome::malformed) log.events.push_back("malformed");
  return log.events;
}

// Whether the library takes the text whole.
bool libraryTakes(std::string_view text) {
  const auto events = libraryEvents(text);
  return events.empty() || (events.back() != "malformed" && !events.back().starts_with("beyond:"));
}

TEST(JSONTokenizer, GrammarEdgesAsTheLibraryHasThem) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool json;  // what the library says, checked too, so that each row tests what it claims
  };
  const Case cases[] = {
      // Empty text, whitespace, the byte-order mark, trailing content.
      {"", false},
      {" \t\r\n", false},
      {" \t\r\n[ 1 , 2 ]\n ", true},
      {"\f1", false},
      {"\v1", false},
      {"\xEF\xBB\xBF"
       "1",
       true},
      {"\xEF\xBB\xBF", false},
      {"\xEF\xBB"
       "1",
       false},
      {" \xEF\xBB\xBF"
       "1",
       false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "1",
       false},
      {"{}{}", false},
      {"[] x", false},
      {"1 2", false},
      // NUL bytes: where a token could start the text ends there.
      {"1\0"s, true},
      {"[1] \0[2]"s, true},
      {"\0"s, false},
      {"[1\0]"s, false},
      {"[1,\0 2]"s, false},
      {"\"a\0b\""s, false},
      // Literals.
      {"true", true},
      {"tru", false},
      {"truex", false},
      {"nul", false},
      {"False", false},
      {"[null,false]", true},
      // Numbers.
      {"0", true},
      {"-0", true},
      {"01", false},
      {"-01", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"1e+", false},
      {"0x10", false},
      {"NaN", false},
      {"-Infinity", false},
      {"1.5", true},
      {"2.0", true},
      {"1E+5", true},
      {"1e-5", true},
      {"18446744073709551615", true},
      {"18446744073709551616", true},
      {"-9223372036854775808", true},
      {"-9223372036854775809", true},
      {"1e-400", true},
      {"0e400", true},
      {"0.000000000000000000001e320", true},
      {"1e400", false},
      {"-1e400", false},
      {"1" + std::string(400, '0'), false},
      {"[1,1e400,2]", false},
      // Strings: escapes, surrogates, control characters.
      {R"("")", true},
      {R"("a\u0000b")", true},
      {R"("\"\\\/\b\f\n\r\t")", true},
      {R"("\x")", false},
      {R"("\u12")", false},
      {R"("\uZZZZ")", false},
      {R"("\u00e9\u00C9")", true},
      {R"("\uD83D\uDE00")", true},
      {R"("\uD83D")", false},
      {R"("\uDE00")", false},
      {R"("\uDE00\uD83D")", false},
      {R"("\uD83Dx")", false},
      {R"("\uD83D\u0041")", false},
      {R"("\uD83D\uD83D")", false},
      {"\"\x01\"", false},
      {"\"\x1f\"", false},
      {"\"\t\"", false},
      {"\"\n\"", false},
      {"\"\x7f\"", true},
      {"\"abc", false},
      {"\"abc\\", false},
      // UTF-8: well formed, overlong, surrogates, beyond U+10FFFF, cut short.
      {"\"\xC3\xA9\"", true},
      {"\"\xC0\xAF\"", false},
      {"\"\xC1\xBF\"", false},
      {"\"\xE0\x80\xAF\"", false},
      {"\"\xE0\xA0\x80\"", true},
      {"\"\xED\x9F\xBF\"", true},
      {"\"\xED\xA0\x80\"", false},
      {"\"\xEF\xBF\xBF\"", true},
      {"\"\xF0\x8F\xBF\xBF\"", false},
      {"\"\xF0\x90\x80\x80\"", true},
      {"\"\xF4\x8F\xBF\xBF\"", true},
      {"\"\xF4\x90\x80\x80\"", false},
      {"\"\xF5\x80\x80\x80\"", false},
      {"\"\x80\"", false},
      {"\"\xFF\"", false},
      {"\"\xE2\x82\"", false},
      {"\"\xE2\x82", false},
      {"\xC3\xA9", false},
      // Structure.
      {"[]", true},
      {"{}", true},
      {"[[[]]]", true},
      {R"({"a":[1,{"b":null}],"c":"d","a":{}})", true},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {"[[]", false},
      {"]", false},
      {R"({"a":1,})", false},
      {R"({"a"})", false},
      {R"({"a" 1})", false},
      {R"({1:1})", false},
      {R"({"a":1 "b":2})", false},
      {R"({"a":1]})", false},
      {R"([1})", false},
      // Depth: no limit but memory.
      {std::string(100000, '[') + std::string(100000, ']'), true},
      {std::string(100000, '[') + std::string(99999, ']'), false},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text;
    EXPECT_EQ(libraryTakes(c.text), c.json) << "the row itself: " << shown;
    EXPECT_EQ(tokenizerEvents(c.text), libraryEvents(c.text)) << shown;
  }
}

// Every change of one byte to one of a set of telling bytes, every byte left
// out, and every cut, of documents that hold each kind of token.
TEST(JSONTokenizer, EveryOneByteChangeAsTheLibraryHasIt) {
  using namespace std::string_literals;
  const std::string documents[] = {
      R"({"a":[1,-2.5e3,"x\u00e9\ud83d\ude00",true,null,false],"b":{},"c":[]})",
      "\xEF\xBB\xBF{\"k\xC3\xA9y\":\"\xF0\x9F\x98\x80\",\"n\":-0.0E-2, \"z\":[0,{\"\":1e308}]}",
      R"(["a long string read eight bytes at a time", "0123456789abcdef"])",
  };
  const std::string bytes =
      "\0\t\n \"',-.0123456789:ABDEFIN[\\]abeflnrtu{}\x7f\x80\xBF\xC3\xED\xF4\xFF"s;
  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (const std::string& document : documents) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < document.size(); ++i) {
      for (char b : bytes) {
        std::string changed = document;
        changed[i] = b;
        texts.push_back(changed);
      }
      texts.push_back(document.substr(0, i) + document.substr(i + 1));
      texts.push_back(document.substr(0, i));
    }
    for (const std::string& text : texts) {
      const auto library = libraryEvents(text);
      EXPECT_EQ(tokenizerEvents(text), library) << text;
      ++(libraryTakes(text) ? accepted : refused);
    }
  }
  // Both sides of the line are well covered.
  EXPECT_GT(accepted, 500u);
  EXPECT_GT(refused, 3000u);
}

}  // namespace

}  // namespace sensor_helper
