// Exact reading of JSON number texts, shared by every reader of our documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sensor_helper {

// The value of a JSON number text when it is a whole number that fits a signed
// 64-bit integer, decided on the decimal text itself ("2.0", "1e2" and "-0" are
// whole; "2.5" is not; "-9223372036854775809" is out of range). Absent otherwise.
std::optional<std::int64_t> exactInteger(std::string_view text);

}  // namespace sensor_helper
