// The one reader of the project's JSON documents (the snapshot reader, machine
// profiles, the signing registry): parses a text into an nlohmann::json tree
// in one pass of the project's tokenizer (json_tokenizer.h), and gives typed
// member access with path-named errors. A text that is not JSON is told in the
// library's words. Pure functions, callable from any thread.
//
// A number text that is a whole number in the signed 64-bit range is kept as an
// integer, whatever its spelling ("2.0", "1e2"); see json_number.h.
//
// Options, where a document needs them:
// - A reader that names the members it reads (`read`) gets only those: any
//   other member, at any level, is skipped whatever it holds, a number beyond
//   the range of a double included. Such a number where the reader looks is an
//   error, as any malformed text is.
// - `refuseDuplicateMembers`: a member named twice in one object (among those
//   read) makes the document unreadable, the error naming the object's path
//   ("entries[1]: \"team\" appears twice"). Without it the last one wins.
// - `elements`: the elements of one array read (a path "list[]" among those
//   read) are handed to a reader one by one, each as soon as it is complete,
//   instead of being kept: the array stands empty in the tree, and a long list
//   is never held whole. An element that is an object comes member by member,
//   each member whole as soon as it is complete, so that no object is built
//   for it. The reader is told each time such an array opens (a later member
//   of the same name supersedes what came before); it judges the elements
//   itself.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sensor_helper {

// The members a reader looks at, as paths from the document: "helperVersion",
// "power.system", "sensors[].name" ("[]" for every element of an array). A
// member on a listed path keeps all it holds.
using MemberPaths = std::span<const std::string_view>;

// Takes the elements of an array as they are read (`ParseOptions::elements`),
// on the thread that parses. A value it is handed is its own to keep or move
// from.
class ElementReader {
 public:
  virtual ~ElementReader() = default;
  // An array on the path opens: the elements handed so far are superseded.
  virtual void arrayOpens() = 0;
  // The next element of that array when it is not an object, whole.
  virtual void element(nlohmann::json& element) = 0;
  // The next element when it is an object: it opens, then each member read
  // comes in the text's order (a name given twice comes twice), then it
  // closes. A text that stops inside it leaves it unclosed.
  virtual void objectOpens() = 0;
  virtual void member(std::string_view name, nlohmann::json& value) = 0;
  // Such a member whose value is a string: its text, unescaped, valid only for
  // the call, so that a reader keeping texts need not take a value made for
  // each. By default it comes to `member` as a value like any other.
  virtual void stringMember(std::string_view name, std::string_view text) {
    nlohmann::json value(text);
    member(name, value);
  }
  // Such a member whose value is a number or a literal, as the document keeps
  // it: a text of digits alone as an unsigned integer, a negative one as a
  // signed integer, as is a whole-valued text with a fraction or an exponent
  // ("2.0", "1e2"), and any other number as a double; so that a reader that
  // judges scalars need not take a value made for each. By default each comes
  // to `member` as a value like any other.
  virtual void unsignedMember(std::string_view name, std::uint64_t n) {
    nlohmann::json value(n);
    member(name, value);
  }
  virtual void integerMember(std::string_view name, std::int64_t n) {
    nlohmann::json value(n);
    member(name, value);
  }
  virtual void floatMember(std::string_view name, double n) {
    nlohmann::json value(n);
    member(name, value);
  }
  virtual void booleanMember(std::string_view name, bool b) {
    nlohmann::json value(b);
    member(name, value);
  }
  virtual void nullMember(std::string_view name) {
    nlohmann::json value(nullptr);
    member(name, value);
  }
  virtual void objectCloses() = 0;
};

struct ParseOptions {
  std::optional<MemberPaths> read;  // absent: every member is kept
  // The array elements handed to a reader rather than kept: a path among
  // those read, ending in "[]" ("list[]"); absent: every element is kept.
  struct Elements {
    std::string_view path;
    ElementReader* reader = nullptr;
  };
  std::optional<Elements> elements;
  bool refuseDuplicateMembers = false;
  // Errors of the text in the library's own words, its exception id included,
  // for a reader whose messages have always carried them.
  bool libraryErrorText = false;
};

// Why a text was refused: the message for people, and where the text is JSON
// but breaks an option's rule, the path of the object at fault ("entries[1]";
// empty for the document itself) with the tree as read (the last member of a
// name kept), so that a reader can name the place in its own terms.
struct ParseFault {
  std::string message;
  std::optional<std::string> objectPath;
  nlohmann::json document;
};

// Parses a whole document. Never throws; on failure returns nothing and says
// why (in `error` and, when given, `fault`).
std::optional<nlohmann::json> parseDocument(std::string_view text, std::string* error,
                                            const ParseOptions& options = {},
                                            ParseFault* fault = nullptr);

// Parses a whole document, keeping only the members on `read` and what they
// hold.
std::optional<nlohmann::json> parseDocument(std::string_view text, std::string* error,
                                            MemberPaths read);

// The JSON type name of a value, for error texts ("string", "number", ...).
std::string jsonTypeName(const nlohmann::json& value);

// A whole number in the signed 64-bit range, or nothing.
std::optional<std::int64_t> jsonInteger(const nlohmann::json& value);

// The library's error text without its exception id and preamble, for people:
// "[json.exception.parse_error.101] parse error at line 1, column 5: syntax
// error while parsing value - invalid literal; last read: 'tru'" becomes
// "line 1, column 5: invalid literal; last read: 'tru'".
std::string plainErrorText(std::string text);

// Quotes a member name or text for an error message.
std::string quotedText(std::string_view text);

}  // namespace sensor_helper
