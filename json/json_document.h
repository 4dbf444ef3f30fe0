// Parsing of the project's JSON documents into nlohmann::json trees, and typed
// member access with path-named errors; shared by the snapshot reader, the
// machine profile loader and the signing registry. Pure functions, callable
// from any thread.
//
// A number text that is a whole number in the signed 64-bit range is kept as an
// integer, whatever its spelling ("2.0", "1e2"); see json_number.h.
//
// A reader that names the members it reads (MemberPaths) gets only those: any
// other member, at any level, is skipped whatever it holds, a number beyond
// the range of a double included. Such a number where the reader looks is an
// error, as any malformed text is.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The members a reader looks at, as paths from the document: "helperVersion",
// "power.system", "sensors[].name" ("[]" for every element of an array). A
// member on a listed path keeps all it holds.
using MemberPaths = std::span<const std::string_view>;

// Parses a whole document, keeping every member. Never throws; on failure
// returns nothing and says why.
std::optional<nlohmann::json> parseDocument(std::string_view text, std::string* error);

// Parses a whole document, keeping only the members on `read` and what they
// hold. Never throws; on failure returns nothing and says why.
std::optional<nlohmann::json> parseDocument(std::string_view text, std::string* error,
                                            MemberPaths read);

// A number beyond the range of a double in a text: which of the text's number
// values it is (from 0) and its text.
struct NumberOverflow {
  std::size_t ordinal;
  std::string token;
};

// Replaces each number beyond the range of a double in `text` by a zero of the
// same length, so that every later position stays where it was, and lists them
// in text order: for a reader that skips members whatever they hold, to parse
// again when the library stopped at such a number in a skipped member.
std::vector<NumberOverflow> blankNumberOverflows(std::string& text);

// The library's message for such a number.
std::string numberOverflowMessage(const std::string& token);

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
