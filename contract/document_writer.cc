/*
 * Builds a JSON document in one string as the calls come in, so nothing already written is
 * revisited. A stack with one entry per open container records whether it has elements yet, and a
 * flag records that a key awaits its value; together they decide where commas and line breaks go.
 * Text that cannot be encoded sets a failure mark that only take reports, so callers need no check
 * after each call.
 */
#include "contract/document_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "contract/escaped_text.h"

namespace sensor_helper {

namespace {

// Bytes the JSON library's dump copies as they are (no escape, no UTF-8
// decoding needed): printable ASCII apart from the quote and the backslash.
bool copiedAsIs(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
}

}  // namespace

DocumentWriter::DocumentWriter(JSONStyle style, std::size_t expectedSize)
    : pretty_(style == JSONStyle::prettySorted) {
  out_.reserve(expectedSize);
}

void DocumentWriter::newLine(std::size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

// Before an element of an array or a member of an object.
void DocumentWriter::separate() {
  if (open_.empty()) return;
  // In {"a":[1,2]} the key finds 0 and writes no comma, the 1 finds 0 in the array's own entry,
  // and the 2 finds 1 and writes one.
  if (open_.back() != 0) out_.push_back(',');
  open_.back() = 1;
  if (pretty_) newLine(open_.size());
}

void DocumentWriter::beforeValue() {
  // key has already written the separator, so its value must not add another.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  separate();
}

void DocumentWriter::open(char bracket) {
  beforeValue();
  out_.push_back(bracket);
  open_.push_back(0);
}

void DocumentWriter::close(char bracket) {
  const bool hadElements = open_.back() != 0;
  open_.pop_back();
  // An empty container stays on one line, as {} or [].
  if (pretty_ && hadElements) newLine(open_.size());
  out_.push_back(bracket);
}

void DocumentWriter::beginObject() { open('{'); }
void DocumentWriter::endObject() { close('}'); }
void DocumentWriter::beginArray() { open('['); }
void DocumentWriter::endArray() { close(']'); }

void DocumentWriter::key(std::string_view name) {
  separate();
  quoted(name);
  out_.push_back(':');
  if (pretty_) out_.push_back(' ');
  afterKey_ = true;
}

void DocumentWriter::text(std::string_view value) {
  beforeValue();
  quoted(value);
}

void DocumentWriter::quoted(std::string_view value) {
  if (copiedAsIs(value)) {
    out_.push_back('"');
    out_.append(value);
    out_.push_back('"');
    return;
  }
  // Anything else is escaped (and its UTF-8 checked) by the library itself.
  if (const auto escaped = escapedText(value)) {
    // escapedText has to supply the quotes, as none are added here.
    out_ += *escaped;
  } else {
    failed_ = true;
  }
}

void DocumentWriter::number(double value) {
  beforeValue();
  // The library's own formatting of a double, as its dump uses it.
  std::array<char, 64> buffer{};
  char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out_.append(buffer.data(), end);
}

void DocumentWriter::integer(std::int64_t value) {
  beforeValue();
  // The longest value, -9223372036854775808, takes 20 characters.
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out_.append(buffer.data(), result.ptr);
}

std::optional<std::string> DocumentWriter::take() {
  if (failed_) return std::nullopt;
  // The text is moved out, so a writer gives its document once.
  return std::move(out_);
}

void writeObject(DocumentWriter& writer, std::initializer_list<DocumentMember> members) {
  constexpr std::size_t kMostMembers = 8;
  std::array<const DocumentMember*, kMostMembers> order{};
  std::size_t count = 0;
  for (const DocumentMember& member : members) {
    if (!member.key.empty() && count < kMostMembers) order[count++] = &member;
  }
  if (writer.sorted()) {
    // At most a handful of members: an insertion sort by key.
    for (std::size_t i = 1; i < count; ++i) {
      // For b, c, a the last is swapped past c and then b. Equal keys keep their given order,
      // since only a smaller key moves.
      for (std::size_t k = i; k > 0 && order[k]->key < order[k - 1]->key; --k) {
        std::swap(order[k], order[k - 1]);
      }
    }
  }
  writer.beginObject();
  for (std::size_t i = 0; i < count; ++i) {
    writer.key(order[i]->key);
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::int64_t>) {
            writer.integer(value);
          } else if constexpr (std::is_same_v<T, double>) {
            writer.number(value);
          } else if constexpr (std::is_same_v<T, std::string_view>) {
            writer.text(value);
          } else {
            // The callable writes the nested value itself. It has to write exactly one, because
            // the key just written is waiting for it.
            value(writer);
          }
        },
        order[i]->value);
  }
  writer.endObject();
}

}  // namespace sensor_helper
