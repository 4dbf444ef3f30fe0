/*
 * Assembles the two code-signing requirement texts from the shared identifiers, so that they
 * follow any change to them.
 */
#include "contract/helper_constants.h"

namespace sensor_helper {

namespace HelperConstants {

namespace {

// Copies every piece, so the views need to last only for the call.
std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces) text.append(piece);
  return text;
}

}  // namespace

// Function-local statics: the language guarantees one initialisation even
// under concurrent first use.
const std::string& appRequirement() {
  // The parentheses make the identifier and anchor conditions apply to both certificate
  // alternatives, not just the first.
  static const std::string text = concat(
      {"identifier \"", appIdentifier,
       "\" and anchor apple generic and (certificate leaf[field.1.2.840.113635.100.6.1.9] exists ",
       "or certificate leaf[subject.OU] = \"", teamIdentifier, "\")"});
  return text;
}

const std::string& helperRequirement() {
  static const std::string text = concat(
      {"identifier \"", helperIdentifier,
       "\" and anchor apple generic and certificate leaf[subject.OU] = \"", teamIdentifier, "\""});
  return text;
}

}  // namespace HelperConstants

}  // namespace sensor_helper
