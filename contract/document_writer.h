// Writes one JSON document straight into a string, in either of the
// contract's styles, with no tree in between: the writer of the snapshot and
// version documents. The bytes are those the JSON library's own dump gives for
// the same values: numbers in its shortest round-trip form (".0" on integral
// values, its exponent thresholds), texts escaped as it escapes them.
//
// The caller drives it in document order: a member's key, then its value. An
// object written through `writeObject` comes out with its members in the
// order given (compact) or in ascending key order (prettySorted). One writer
// serves one document on one thread; it owns only its text. The text is absent
// when a written text was not valid UTF-8; a number must be finite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "contract/helper_snapshot.h"

namespace sensor_helper {

class DocumentWriter {
 public:
  explicit DocumentWriter(JSONStyle style, std::size_t expectedSize = 0);

  bool sorted() const { return pretty_; }

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void text(std::string_view value);
  void number(double value);
  void integer(std::int64_t value);

  // The document, or nothing when a text was not valid UTF-8.
  std::optional<std::string> take();

 private:
  void open(char bracket);
  void close(char bracket);
  void beforeValue();
  void separate();
  void newLine(std::size_t depth);
  void quoted(std::string_view value);

  std::string out_;
  // One byte per open container: whether it has an element yet.
  std::string open_;
  bool pretty_;
  bool afterKey_ = false;
  bool failed_ = false;
};

// A member value that is written by a callable (a nested object or array),
// held by reference: it must outlive the call that writes it.
class NestedValue {
 public:
  template <typename F>
  explicit NestedValue(const F& write)
      : context_(&write), write_([](DocumentWriter& writer, const void* context) {
          (*static_cast<const F*>(context))(writer);
        }) {}

  void operator()(DocumentWriter& writer) const { write_(writer, context_); }

 private:
  const void* context_;
  void (*write_)(DocumentWriter&, const void*);
};

struct DocumentMember {
  std::string_view key;
  std::variant<std::int64_t, double, std::string_view, NestedValue> value;
};

// Writes one object of at most 8 members; members whose key is empty are left
// out (an absent optional member).
void writeObject(DocumentWriter& writer, std::initializer_list<DocumentMember> members);

}  // namespace sensor_helper
