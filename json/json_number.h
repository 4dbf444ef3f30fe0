// Exact reading of JSON number texts, shared by every reader of our documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sensor_helper {

// The value of a JSON number text when it is a whole number that fits a signed
// 64-bit integer, decided on the decimal text itself ("2.0", "1e2" and "-0" are
// whole; "2.5" is not; "-9223372036854775809" is out of range). Absent otherwise.
std::optional<std::int64_t> exactInteger(std::string_view text);

// A number beyond the range of a double in a text: which of the text's number
// values it is (from 0) and its text.
struct NumberOverflow {
  std::size_t ordinal;
  std::string token;
};

// Replaces each number beyond the range of a double in `text` by a zero of the
// same length, so that every later position stays where it was, and lists them
// in text order. The numbers found are those that stand where a value may
// stand (after the start, "[", "," or ":").
std::vector<NumberOverflow> blankNumberOverflows(std::string& text);

// The library's message for such a number.
std::string numberOverflowMessage(const std::string& token);

}  // namespace sensor_helper
