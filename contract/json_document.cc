/*
 * Parses text through nlohmann's SAX interface into a DOM. DocumentBuilder turns whole-valued
 * number texts into integers and keeps the cleaned-up error, which parseDocument reports alongside
 * an empty result. The remaining functions read integers from values and prepare text for error
 * messages.
 */
#include "contract/json_document.h"

#include <limits>

#include "contract/json_number.h"

namespace {

using nlohmann::json;

// The library's error text without its exception id and preamble, for people:
// "[json.exception.parse_error.101] parse error at line 1, column 5: syntax
// error while parsing value - invalid literal; last read: 'tru'" becomes
// "line 1, column 5: invalid literal; last read: 'tru'".
std::string plainMessage(std::string text) {
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    text.erase(0, end == std::string::npos ? text.size() : end + 2);
  }
  if (text.starts_with("parse error at ")) text.erase(0, 15);
  // The first dash ends the library's preamble; a later one may belong to quoted input. Without a
  // colon before it, the text stays whole.
  if (const auto dash = text.find(" - "); dash != std::string::npos) {
    if (const auto colon = text.rfind(": ", dash); colon != std::string::npos) {
      text = text.substr(0, colon + 2) + text.substr(dash + 3);
    }
  }
  return text;
}

// The library's DOM builder, except that whole-valued number texts become integers.
class DocumentBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit DocumentBuilder(json& document) : json_sax_dom_parser(document, false) {}

  // sax_parse is a template over the builder's type, so this is called in place of the base method
  // without being virtual. Judging by the text avoids double rounding: "1e2" becomes the integer
  // 100, "2.5" stays a double.
  bool number_float(double value, const std::string& text) {
    if (auto whole = exactInteger(text)) return json_sax_dom_parser::number_integer(*whole);
    return json_sax_dom_parser::number_float(value, text);
  }

  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& exception) {
    message = plainMessage(exception.what());
    return json_sax_dom_parser::parse_error(position, token, exception);
  }

  std::string message;
};

}  // namespace

std::optional<json> parseDocument(std::string_view text, std::string* error) {
  json root;
  DocumentBuilder builder(root);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    builder.message = plainMessage(e.what());
  }
  if (!ok || builder.is_errored()) {
    if (error) {
      *error = builder.message.empty() ? "not a JSON document" : "not JSON: " + builder.message;
    }
    return std::nullopt;
  }
  return root;
}

std::string jsonTypeName(const json& value) { return value.type_name(); }

std::optional<std::int64_t> jsonInteger(const json& value) {
  // The library counts unsigned values as integers too, so they are excluded here and
  // range-checked below: 9223372036854775808 is one too large and gives nothing.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto magnitude = value.get<std::uint64_t>();
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(magnitude);
    }
  }
  return std::nullopt;
}

std::string quotedText(std::string_view text) {
  // Escapes non-ASCII characters and replaces invalid UTF-8, which would otherwise make dump
  // throw.
  return json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
}
