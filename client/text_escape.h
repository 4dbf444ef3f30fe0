// Text that came from elsewhere (the helper, a document), made safe to show on
// a terminal: control characters and bytes that are not UTF-8 are written as
// visible escapes, so nothing in a sensor's name can move the cursor, change
// colours or retitle the window. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace sensor_helper {

// Printable UTF-8 passes unchanged. Escaped: the C0 controls and DEL (`\n`,
// `\t`, `\r`, `\e`, else `\x1f`), the C1 controls U+0080..U+009F (`\u009b`),
// bytes that are not part of valid UTF-8 (`\xff`), and the backslash itself
// (`\\`), so that an escape in the output always means one in the input.
std::string escapeControlCharacters(std::string_view text);

}  // namespace sensor_helper
