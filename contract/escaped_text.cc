/*
 * Gets a text's JSON form by dumping it as a one-value document, with the library's exception
 * becoming absence.
 */
#include "contract/escaped_text.h"

#include <nlohmann/json.hpp>

namespace sensor_helper {

std::optional<std::string> escapedText(std::string_view text) {
  try {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace sensor_helper
