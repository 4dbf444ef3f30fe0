// Parsing of our JSON documents and typed member access with path-named errors,
// shared by the snapshot reader and the machine profile loader.
//
// A number text that is a whole number in the signed 64-bit range is kept as an
// integer, whatever its spelling ("2.0", "1e2"); see json_number.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Parses a whole document. Never throws; on failure returns nothing and says why.
std::optional<nlohmann::json> parseDocument(std::string_view text, std::string* error);

// The JSON type name of a value, for error texts ("string", "number", ...).
std::string jsonTypeName(const nlohmann::json& value);

// A whole number in the signed 64-bit range, or nothing.
std::optional<std::int64_t> jsonInteger(const nlohmann::json& value);

// Quotes a member name or text for an error message.
std::string quotedText(std::string_view text);
