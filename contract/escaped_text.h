// The JSON library's own escaping of a text, for the document writer's texts
// that cannot be copied as they are (a quote, a backslash, a control byte or
// anything beyond ASCII). Kept apart from the writer so that the library's
// tree and dump, which only such texts need, stay out of the code every
// document runs. Callable from any thread; it holds nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sensor_helper {

// `text` as the library's dump writes it, quotes included; absent when the
// text is not valid UTF-8.
std::optional<std::string> escapedText(std::string_view text);

}  // namespace sensor_helper
