// The document parser: trees of the members a reader reads, skipped members
// whatever they hold, and the library's own error texts where it refuses.
#include "json/json_document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sensor_helper {

namespace {

using nlohmann::json;

// The error the library itself gives for a text.
std::string libraryError(std::string_view text) {
  try {
    if (json::parse(text).is_discarded()) return "discarded";
  } catch (const json::exception& e) {
    return "not JSON: " + plainErrorText(e.what());
  }
  return "";
}

constexpr std::string_view kRead[] = {"a", "list", "list[]", "list[].x", "whole"};

TEST(ParseDocument, KeepsOnlyTheMembersRead) {
  const auto document = parseDocument(
      R"({"a":1,"b":{"c":[1,2]},"list":[{"x":2.0,"y":3},7],"whole":{"deep":[{"k":null}]}})",
      nullptr, kRead);
  ASSERT_TRUE(document);
  EXPECT_EQ(*document, json::parse(R"({"a":1,"list":[{"x":2},7],"whole":{"deep":[{"k":null}]}})"));
  EXPECT_TRUE((*document)["list"][0]["x"].is_number_integer()) << "whole-valued texts are integers";
}

TEST(ParseDocument, WithoutAListKeepsEverything) {
  // Names with escapes and without, each followed by values of every kind.
  for (const std::string text :
       {R"({"a":1,"b":{"c":[1,2.5,"s",true,null]}})",
        R"({"\u0061":"xyz","b\n":{"c\"":["\u00e9",{"\\":"d"}],"e":"\t"},"\/":"plain"})"}) {
    EXPECT_EQ(parseDocument(text, nullptr), json::parse(text)) << text;
  }
  // Read by name, a name spelt with an escape is the same name.
  EXPECT_EQ(parseDocument(R"({"\u0061":"x","\u0062":"y","list":[{"\u0078":1}]})", nullptr, kRead),
            json::parse(R"({"a":"x","list":[{"x":1}]})"));
}

TEST(ParseDocument, LaterDuplicateMembersWin) {
  EXPECT_EQ(parseDocument(R"({"a":1,"a":2})", nullptr, kRead), json::parse(R"({"a":2})"));
}

// Numbers beyond the range of a double in skipped members are skipped; where
// the reader looks they are refused as the library refuses them.
TEST(ParseDocument, NumbersBeyondRangeOnlyMatterWhereRead) {
  const std::string huge = "1" + std::string(400, '0');
  struct Case {
    std::string text;
    std::optional<json> read;  // absent: refused as the library refuses it
  };
  const Case cases[] = {
      {R"({"future":1e400,"a":1})", json{{"a", 1}}},
      {R"({"future":-1e400,"a":1})", json{{"a", 1}}},
      {R"({"future":)" + huge + R"(,"a":1})", json{{"a", 1}}},
      {R"({"b":{"c":[1e400,{"d":2E+999}]},"a":1})", json{{"a", 1}}},
      {R"({"list":[{"x":1,"y":1e400}],"future":1e400})", json{{"list", {{{"x", 1}}}}}},
      {R"({"s":"1e400","future" : 1e400 ,"a":"[1e400"})", json{{"a", "[1e400"}}},
      {R"({"a":1e400})", std::nullopt},
      {R"({"future":1e400,"a":-1e400})", std::nullopt},
      {R"({"list":[1,1e400]})", std::nullopt},
      {R"({"whole":{"deep":1e400}})", std::nullopt},
      {R"({"future":1e400,"list":[{"x":)" + huge + "}]}", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto document = parseDocument(c.text, &error, kRead);
    if (c.read) {
      EXPECT_EQ(document, c.read) << c.text << ": " << error;
    } else {
      EXPECT_FALSE(document) << c.text;
      // The first number beyond range where it is read names itself.
      const std::string token = c.text.find(huge) != std::string::npos       ? huge
                                : c.text.find("-1e400") != std::string::npos ? "-1e400"
                                                                             : "1e400";
      EXPECT_EQ(error, libraryError(token)) << c.text;
    }
  }
}

// What an element reader is handed, in order: each array that opens as "open",
// each element that is not an object as its compact text, an object as "{",
// each member as name=text, and "}".
class ElementLog final : public ElementReader {
 public:
  void arrayOpens() override { log.push_back("open"); }
  void element(json& element) override { log.push_back(element.dump()); }
  void objectOpens() override { log.push_back("{"); }
  void member(std::string_view name, json& value) override {
    log.push_back(std::string(name) + "=" + value.dump());
  }
  void objectCloses() override { log.push_back("}"); }
  std::vector<std::string> log;
};

// The elements of the array on the path go to the reader one by one, an
// object's members one by one, each whole as the read paths have it, and the
// array stands empty in the tree; elements of any other array, and arrays off
// the path, stay in the tree or are skipped as before.
TEST(ParseDocument, HandsTheElementsOfOneArrayToAReader) {
  constexpr std::string_view kListRead[] = {"a",     "list",    "list[]", "list[].x",
                                            "whole", "whole[]", "other",  "other[]"};
  struct Case {
    std::string_view path;
    std::string text;
    json tree;
    std::vector<std::string> handed;
  };
  const Case cases[] = {
      {"list[]",
       R"({"a":1,"list":[{"x":2.0,"y":3},7,[{"x":1}],null],"other":[5]})",
       json::parse(R"({"a":1,"list":[],"other":[5]})"),
       {"open", "{", "x=2", "}", "7", "[]", "null"}},
      // A later member of the same name starts the list again, empty or not.
      {"list[]",
       R"({"list":[1,2],"a":0,"list":[3],"list":[]})",
       json::parse(R"({"a":0,"list":[]})"),
       {"open", "1", "2", "open", "3", "open"}},
      // Not an array, or not where the path is: nothing is handed over.
      {"list[]",
       R"({"list":{"x":1},"a":{"list":[1]},"other":[[1]]})",
       json::parse(R"({"list":{},"a":{"list":[1]},"other":[[1]]})"),
       {}},
      // Nothing read below the elements: each is handed over whole.
      {"whole[]",
       R"({"whole":[{"deep":[1,{"k":null}]},"s"],"list":[{"x":1,"y":2}]})",
       json::parse(R"({"whole":[],"list":[{"x":1}]})"),
       {"open", "{", R"(deep=[1,{"k":null}])", "}", R"("s")"}},
      // A member given twice comes twice; one not read does not come.
      {"list[]",
       R"({"list":[{"x":1,"y":{"x":0},"x":[2,{"x":3}]},{}]})",
       json::parse(R"({"list":[]})"),
       {"open", "{", "x=1", R"(x=[2,{"x":3}])", "}", "{", "}"}},
      // A number beyond range in a skipped member is passed over where it
      // stands: each element comes once, whole.
      {"list[]",
       R"({"list":[{"x":1,"y":1e400},{"x":2}],"future":1e400})",
       json::parse(R"({"list":[]})"),
       {"open", "{", "x=1", "}", "{", "x=2", "}"}},
  };
  for (const auto& c : cases) {
    ElementLog reader;
    ParseOptions options;
    options.read = kListRead;
    options.elements = ParseOptions::Elements{c.path, &reader};
    std::string error;
    EXPECT_EQ(parseDocument(c.text, &error, options), c.tree) << c.text << ": " << error;
    EXPECT_EQ(reader.log, c.handed) << c.text;
  }
}

// What a reader that takes string members' texts is handed: a string member
// as name:text (unescaped), any other member as name=value.
class TextLog final : public ElementReader {
 public:
  void arrayOpens() override {}
  void element(json& element) override { log.push_back(element.dump()); }
  void objectOpens() override {}
  void member(std::string_view name, json& value) override {
    log.push_back(std::string(name) + "=" + value.dump());
  }
  void stringMember(std::string_view name, std::string_view text) override {
    log.push_back(std::string(name) + ":" + std::string(text));
  }
  void objectCloses() override {}
  std::vector<std::string> log;
};

// A member whose value is a string comes as its text to a reader that takes
// texts, escapes resolved; any other member, and an element that is a string,
// come as values; a string inside a member's value stays in that value.
TEST(ParseDocument, HandsAStringMemberAsItsText) {
  struct Case {
    std::string text;
    std::vector<std::string> handed;
  };
  const Case cases[] = {
      {R"({"list":[{"x":"ab","x":"a\"\u00e9\n","x":""}]})", {"x:ab", "x:a\"\u00e9\n", "x:"}},
      {R"({"list":[{"x":1,"x":null,"x":["s"],"x":{"k":"s"},"y":"skipped"}]})",
       {"x=1", "x=null", R"(x=["s"])", R"(x={"k":"s"})"}},
      {R"({"list":["s",{"x":"t"}]})", {R"("s")", "x:t"}},
  };
  for (const auto& c : cases) {
    TextLog reader;
    ParseOptions options;
    options.read = kRead;
    options.elements = ParseOptions::Elements{"list[]", &reader};
    std::string error;
    EXPECT_TRUE(parseDocument(c.text, &error, options)) << c.text << ": " << error;
    EXPECT_EQ(reader.log, c.handed) << c.text;
  }
}

// What a reader that takes every member by its type is handed: name, the
// hook, and the value it got.
class ScalarLog final : public ElementReader {
 public:
  void arrayOpens() override {}
  void element(json& element) override { log.push_back(element.dump()); }
  void objectOpens() override {}
  void member(std::string_view name, json& value) override {
    log.push_back(std::string(name) + " value " + value.dump());
  }
  void stringMember(std::string_view name, std::string_view text) override {
    log.push_back(std::string(name) + " string " + std::string(text));
  }
  void unsignedMember(std::string_view name, std::uint64_t n) override {
    log.push_back(std::string(name) + " unsigned " + std::to_string(n));
  }
  void integerMember(std::string_view name, std::int64_t n) override {
    log.push_back(std::string(name) + " integer " + std::to_string(n));
  }
  void floatMember(std::string_view name, double n) override {
    log.push_back(std::string(name) + " float " + json(n).dump());
  }
  void booleanMember(std::string_view name, bool b) override {
    log.push_back(std::string(name) + " boolean " + (b ? "true" : "false"));
  }
  void nullMember(std::string_view name) override { log.push_back(std::string(name) + " null"); }
  void objectCloses() override {}
  std::vector<std::string> log;
};

// A member whose value is a number or a literal comes by the hook of its type,
// a number as the document would keep it; a container comes as a value; an
// element that is a scalar comes whole; a member not read does not come.
TEST(ParseDocument, HandsAScalarMemberByItsType) {
  struct Case {
    std::string text;
    std::vector<std::string> handed;
  };
  const Case cases[] = {
      {R"({"list":[{"x":7,"x":0,"x":18446744073709551615,"y":1}]})",
       {"x unsigned 7", "x unsigned 0", "x unsigned 18446744073709551615"}},
      {R"({"list":[{"x":-7,"x":-0,"x":2.0,"x":1e2,"x":-9223372036854775808}]})",
       {"x integer -7", "x integer 0", "x integer 2", "x integer 100",
        "x integer -9223372036854775808"}},
      {R"({"list":[{"x":2.5,"x":18446744073709551616,"x":-9223372036854775809,"x":1e-2}]})",
       {"x float 2.5", "x float 1.8446744073709552e+19", "x float -9.223372036854776e+18",
        "x float 0.01"}},
      {R"({"list":[{"x":true,"x":false,"y":true,"x":null}]})",
       {"x boolean true", "x boolean false", "x null"}},
      {R"({"list":[{"x":"s","x":[1,true],"x":{"k":null}},3,true,null]})",
       {"x string s", "x value [1,true]", R"(x value {"k":null})", "3", "true", "null"}},
  };
  for (const auto& c : cases) {
    ScalarLog reader;
    ParseOptions options;
    options.read = kRead;
    options.elements = ParseOptions::Elements{"list[]", &reader};
    std::string error;
    EXPECT_TRUE(parseDocument(c.text, &error, options)) << c.text << ": " << error;
    EXPECT_EQ(reader.log, c.handed) << c.text;
  }
}

// Handing elements over changes nothing of what a text that is not JSON, or a
// number beyond range where it is read, is told.
TEST(ParseDocument, HandingElementsOverKeepsTheErrorsOfTheText) {
  for (const std::string text : {R"({"list":[1,2)", R"({"list":[1e400]})",
                                 R"({"list":[{"x":tru}]})", R"({"list":[{"x":-1e400}],"a":1})"}) {
    ElementLog reader;
    ParseOptions options;
    options.read = kRead;
    options.elements = ParseOptions::Elements{"list[]", &reader};
    std::string handedOver, kept;
    EXPECT_FALSE(parseDocument(text, &handedOver, options)) << text;
    EXPECT_FALSE(parseDocument(text, &kept, kRead)) << text;
    EXPECT_EQ(handedOver, kept) << text;
    EXPECT_THAT(handedOver, ::testing::StartsWith("not JSON: ")) << text;
  }
  // A member named twice in an element handed over is named by the element's
  // place in its array, as if the array had been kept.
  ElementLog reader;
  ParseOptions options;
  options.read = kRead;
  options.refuseDuplicateMembers = true;
  options.elements = ParseOptions::Elements{"list[]", &reader};
  struct Case {
    std::string text;
    std::string objectPath;
  };
  const Case cases[] = {
      {R"({"list":[{"x":1},7,{"x":1,"x":2}]})", "list[2]"},
      {R"({"list":[{"x":1},{"x":[1],"x":{}}]})", "list[1]"},
      {R"({"list":[{"x":{"k":1,"k":2}}]})", "list[0].x"},
  };
  for (const auto& c : cases) {
    ParseFault fault;
    EXPECT_FALSE(parseDocument(c.text, nullptr, options, &fault)) << c.text;
    const std::string name = c.objectPath.ends_with(".x") ? "k" : "x";
    EXPECT_EQ(fault.message, c.objectPath + ": \"" + name + "\" appears twice") << c.text;
    EXPECT_EQ(fault.objectPath, c.objectPath) << c.text;
  }
}

// A skipped number beyond range does not hide a later fault of the text, and
// the fault is told with the library's words and position.
TEST(ParseDocument, SkippingKeepsLaterErrorsAsTheLibraryTellsThem) {
  for (const std::string tail : {R"(,"a":tru})", R"(,"a":1)", R"(,"a":01})", R"(}x)"}) {
    const std::string text = R"({"future":1e400)" + tail;
    const std::string withoutOverflow = R"({"future":0    )" + tail;
    std::string error;
    EXPECT_FALSE(parseDocument(text, &error, kRead)) << text;
    EXPECT_EQ(error, libraryError(withoutOverflow)) << text;
  }
}

TEST(ParseDocument, RefusesWhatIsNotJSON) {
  for (const std::string text : {"", "{", "[1,]", "{\"a\":1}{}", "\"\xff\""}) {
    std::string error;
    EXPECT_FALSE(parseDocument(text, &error, kRead)) << text;
    EXPECT_FALSE(parseDocument(text, nullptr)) << text;
    EXPECT_THAT(error, ::testing::StartsWith("not")) << text;
  }
}

// With duplicates refused, the first member named twice makes the document
// unreadable, named by the path of its object with each element's index; an
// error of the text outranks it, and members a reader skips are not judged.
TEST(ParseDocument, RefusedDuplicatesNameTheirObject) {
  struct Case {
    std::string text;
    bool readAll;
    std::string error;  // empty: read
    std::string objectPath;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", true, R"(document: "a" appears twice)", ""},
      {R"({"list":[{"x":1},{"x":1,"y":2,"x":2}]})", true, R"(list[1]: "x" appears twice)",
       "list[1]"},
      {R"({"b":{"c":[0,{"d":1,"d":{}}]}})", true, R"(b.c[1]: "d" appears twice)", "b.c[1]"},
      {R"({"a":{"x":1},"b":[1,1],"a":{"y":2}})", true, R"(document: "a" appears twice)", ""},
      {R"({"a":1,"a":2)", true, "not JSON: ", ""},
      {R"({"b":{"c":1,"c":2},"future":1,"future":2,"a":1})", false, "", ""},
      {R"({"list":[{"x":1,"q":1,"q":2}]})", false, "", ""},
      {R"({"list":[{"x":1,"x":2}]})", false, R"(list[0]: "x" appears twice)", "list[0]"},
  };
  for (const auto& c : cases) {
    ParseOptions options;
    options.refuseDuplicateMembers = true;
    if (!c.readAll) options.read = kRead;
    std::string error;
    ParseFault fault;
    const auto document = parseDocument(c.text, &error, options, &fault);
    if (c.error.empty()) {
      EXPECT_TRUE(document) << c.text << ": " << error;
      continue;
    }
    EXPECT_FALSE(document) << c.text;
    EXPECT_THAT(error, ::testing::StartsWith(c.error)) << c.text;
    EXPECT_EQ(fault.message, error) << c.text;
    if (c.error.starts_with("not JSON")) {
      EXPECT_FALSE(fault.objectPath) << c.text;
    } else {
      EXPECT_EQ(fault.objectPath, c.objectPath) << c.text;
      EXPECT_TRUE(fault.document.is_object()) << "the tree as read: " << c.text;
    }
  }
  // Without the option the last member of a name wins.
  EXPECT_EQ(parseDocument(R"({"a":1,"a":2})", nullptr), json::parse(R"({"a":2})"));
}

// A reader that asks for the library's own words gets them whole.
TEST(ParseDocument, LibraryErrorTextKeepsTheLibrarysId) {
  ParseOptions options;
  options.libraryErrorText = true;
  std::string error;
  EXPECT_FALSE(parseDocument(R"({"a":tru})", &error, options));
  EXPECT_THAT(error, ::testing::StartsWith("not JSON: [json.exception.parse_error.101] "));
  options.read = kRead;
  EXPECT_FALSE(parseDocument(R"({"future":1e400,"a":1e400})", &error, options));
  EXPECT_EQ(error, "not JSON: [json.exception.out_of_range.406] number overflow parsing '1e400'");
}

}  // namespace

TEST(PlainErrorText, DropsTheLibrarysIdAndPreambleOnly) {
  struct Case {
    std::string library, plain;
  } cases[] = {
      {"[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while "
       "parsing value - invalid literal; last read: 'tru'",
       "line 1, column 5: invalid literal; last read: 'tru'"},
      {"[json.exception.out_of_range.406] number overflow parsing '1e400'",
       "number overflow parsing '1e400'"},
      {"not from the library", "not from the library"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainErrorText(c.library), c.plain) << c.library;
}

}  // namespace sensor_helper
