/*
 * Adopts the environment's LC_CTYPE locale just long enough to read its codeset name, then sets
 * the category to "C".
 */
#include "client/locale_glyphs.h"

#include <langinfo.h>

#include <clocale>
#include <cstring>

namespace sensor_helper {

namespace sensorctl {

Glyphs localeGlyphs() {
  std::setlocale(LC_CTYPE, "");
  const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  std::setlocale(LC_CTYPE, "C");
  return utf8 ? Glyphs::unicode : Glyphs::ascii;
}

}  // namespace sensorctl

}  // namespace sensor_helper
