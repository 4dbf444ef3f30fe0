#include "json/json_document.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <vector>

#include "json/json_number.h"
#include "json/json_tokenizer.h"
#include "json/read_tree.h"

namespace sensor_helper {

namespace {

using nlohmann::json;

// A member named twice in one object: the object's path with indices
// ("entries[1]", empty for the document) and the name.
struct Duplicate {
  std::string objectPath;
  std::string name;
};

// Builds the tree from the values the tokenizer reads (or, to word a fault of
// the text, the library's SAX interface), keeping only the members on the
// paths read (all of them without a list), turning whole-valued number texts
// into integers and noting the first member named twice. The elements handed
// over are built one at a time outside the tree, an object's one member at a
// time.
class DocumentBuilder final : public nlohmann::json_sax<json> {
 public:
  DocumentBuilder(json& root, const ParseOptions& options, const ReadTree& read,
                  const std::vector<NumberOverflow>& blanked)
      : root_(root),
        options_(options),
        read_(read),
        blanked_(blanked),
        reader_(options.elements ? options.elements->reader : nullptr),
        refuseDuplicates_(options.refuseDuplicateMembers) {
    // Room for the depth most documents reach, made before anything they hold.
    frames_.reserve(8);
  }

  bool null() override { return value(nullptr); }
  bool boolean(bool b) override { return value(b); }
  bool number_integer(number_integer_t n) override { return number(n); }
  bool number_unsigned(number_unsigned_t n) override { return number(n); }
  bool number_float(number_float_t n, const string_t& text) override {
    if (auto whole = exactInteger(text)) return number(*whole);
    return number(n);
  }
  bool string(string_t& s) override { return value(std::move(s)); }
  // From the tokenizer: copied once, into the value.
  bool string(std::string_view s) { return value(s); }
  bool binary(binary_t& b) override { return value(json::binary(std::move(b))); }

  bool start_object(std::size_t) override { return open(json::value_t::object); }
  // From the library, whose buffer the next value overwrites: kept.
  bool key(string_t& k) override {
    ownedKey_ = std::move(k);
    return key(std::string_view(ownedKey_));
  }
  // From the tokenizer, valid until the next key. The member's place is
  // found here, once, unless it stands in a skipped container.
  bool key(std::string_view k) {
    key_ = k;
    if (skipping_ == 0) memberPlace_ = read_.memberBelow(frames_.back().place, key_);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::value_t::array); }
  bool end_array() override { return close(); }

  // A number beyond the range of a double: skipped where nobody reads it, an
  // error where the reader looks.
  bool numberBeyondRange(const std::string& token) {
    if (skipping_ > 0 || !placeHere()) return true;
    message = numberOverflowMessage(token);
    return false;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& exception) override {
    // A number beyond range inside a skipped member: parse again with it
    // blanked out.
    overflowSkipped_ = exception.id == 406 && (skipping_ > 0 || !placeHere());
    message = exception.what();
    return false;
  }

  std::string message;
  bool overflowSkipped() const { return overflowSkipped_; }
  const std::optional<Duplicate>& duplicate() const { return duplicate_; }

 private:
  // What a container being read is for.
  enum class Role {
    tree,     // the tree, or inside a value being built for the reader
    element,  // an element being built for the reader
    members,  // an element that is an object, whose members go to the reader
    member,   // a member of that object being built for the reader
  };

  // A container being read, a plain record. At most one of Role::members,
  // and one of Role::member, is open at a time: what they need beside this is
  // the builder's own (memberName_, memberNames_); so is each frame's path,
  // kept only where duplicates are refused (indexedPaths_).
  struct Frame {
    Frame(json* c, std::size_t p, Role r, std::optional<std::size_t> e, bool h)
        : container(c),
          place(p),
          role(r),
          array(c->is_array()),
          handsElementsOver(h),
          elementPlace(e) {}

    json* container;
    std::size_t place;  // in read_
    Role role = Role::tree;
    bool array;                               // the container is an array
    bool handsElementsOver;                   // an array whose elements go to the reader
    std::optional<std::size_t> elementPlace;  // an array's: that of each element in read_
    std::size_t elementsHanded = 0;           // an array's elements handed over, not in it
  };

  // The place in read_ of the value that starts now; absent when it is skipped.
  std::optional<std::size_t> placeHere() const {
    if (frames_.empty()) return read_.root();
    const Frame& parent = frames_.back();
    return parent.array ? parent.elementPlace : memberPlace_;
  }

  std::string indexedPathHere() const {
    if (frames_.empty() || !options_.refuseDuplicateMembers) return {};
    const Frame& parent = frames_.back();
    if (parent.array) {
      const std::size_t index = parent.container->size() + parent.elementsHanded;
      return indexedPaths_.back() + "[" + std::to_string(index) + "]";
    }
    return indexedPaths_.back().empty() ? std::string(key_)
                                        : indexedPaths_.back() + "." + std::string(key_);
  }

  // A container opens: its frame, and where duplicates are refused its path.
  void push(json* container, std::size_t place, std::string&& indexedPath, Role role = Role::tree) {
    const auto elementPlace =
        container->is_array() ? read_.elementBelow(place) : std::optional<std::size_t>();
    const bool handsElementsOver = elementPlace && read_.handedOver(*elementPlace);
    frames_.emplace_back(container, place, role, elementPlace, handsElementsOver);
    handingMembers_ = role == Role::members;
    if (options_.refuseDuplicateMembers) indexedPaths_.push_back(std::move(indexedPath));
  }

  // Numbers are counted only where some are blanked out: the count names them.
  template <typename T>
  bool number(T n) {
    if (blanked_.empty()) [[likely]]
      return value(n);
    return blankedNumber(n, numbers_++);
  }

  // A number of a text read again with those beyond range blanked out.
  template <typename T>
  bool blankedNumber(T n, std::size_t ordinal) {
    const auto blanked =
        std::find_if(blanked_.begin(), blanked_.end(),
                     [&](const NumberOverflow& o) { return o.ordinal == ordinal; });
    if (blanked != blanked_.end()) {
      if (skipping_ > 0 || !placeHere()) return true;
      message = numberOverflowMessage(blanked->token);
      return false;
    }
    return value(n);
  }

  // Most often a member of an element handed over member by member: seen in
  // line, and any other value apart.
  template <typename T>
  bool value(T&& v) {
    if (handingMembers_) {
      if (skipping_ == 0 && memberPlace_) {
        if (refuseDuplicates_) noteMember();
        handMember(std::forward<T>(v));
      }
      return true;
    }
    return valueElsewhere(std::forward<T>(v));
  }

  template <typename T>
  bool valueElsewhere(T&& v) {
    if (skipping_ > 0) return true;
    const auto here = placeHere();
    if (!here) return true;
    if (!frames_.empty() && frames_.back().role == Role::members) {
      noteMember();
      handMember(std::forward<T>(v));
      return true;
    }
    if (read_.handedOver(*here)) {
      json element(std::forward<T>(v));
      ++frames_.back().elementsHanded;
      options_.elements->reader->element(element);
      return true;
    }
    place(json(std::forward<T>(v)));
    return true;
  }

  // A member of an element handed over member by member, by the reader's
  // hook for its type.
  template <typename T>
  void handMember(T&& v) {
    ElementReader& reader = *reader_;
    using Value = std::decay_t<T>;
    if constexpr (std::is_same_v<Value, std::string_view> || std::is_same_v<Value, std::string>) {
      reader.stringMember(key_, v);
    } else if constexpr (std::is_same_v<Value, std::uint64_t>) {
      reader.unsignedMember(key_, v);
    } else if constexpr (std::is_same_v<Value, std::int64_t>) {
      reader.integerMember(key_, v);
    } else if constexpr (std::is_same_v<Value, double>) {
      reader.floatMember(key_, v);
    } else if constexpr (std::is_same_v<Value, bool>) {
      reader.booleanMember(key_, v);
    } else if constexpr (std::is_same_v<Value, std::nullptr_t>) {
      reader.nullMember(key_);
    } else {
      json member(std::forward<T>(v));
      reader.member(key_, member);
    }
  }

  // A member of an element handed over member by member: noted, when
  // duplicates are refused, under its object.
  void noteMember() {
    if (!options_.refuseDuplicateMembers || duplicate_) return;
    noteMemberName();
  }
  void noteMemberName() {
    if (std::find(memberNames_.begin(), memberNames_.end(), key_) != memberNames_.end()) {
      duplicate_ = Duplicate{indexedPaths_.back(), std::string(key_)};
    }
    memberNames_.emplace_back(key_);
  }

  // A container of `kind` opens; it is made only where it is kept.
  bool open(json::value_t kind) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    // Most often, where a list is handed over: an element of it that is an
    // object, whose members go to the reader; as below, without a path.
    if (kind == json::value_t::object && !refuseDuplicates_ && !frames_.empty() &&
        frames_.back().handsElementsOver) [[likely]] {
      const std::size_t place = *frames_.back().elementPlace;
      frames_.emplace_back(&memberless_, place, Role::members, std::nullopt, false);
      handingMembers_ = true;
      reader_->objectOpens();
      return true;
    }
    const auto here = placeHere();
    if (!here) {
      skipping_ = 1;
      return true;
    }
    std::string indexedPath = indexedPathHere();
    if (read_.handedOver(*here)) {
      if (kind == json::value_t::object) {
        push(&memberless_, *here, std::move(indexedPath), Role::members);
        memberNames_.clear();
        options_.elements->reader->objectOpens();
      } else {
        element_ = json(kind);
        push(&element_, *here, std::move(indexedPath), Role::element);
      }
      return true;
    }
    if (!frames_.empty() && frames_.back().role == Role::members) {
      noteMember();
      member_ = json(kind);
      memberName_.assign(key_);
      push(&member_, *here, std::move(indexedPath), Role::member);
      return true;
    }
    const bool handsElementsOver = kind == json::value_t::array && read_.elementsHandedOver(*here);
    json* placed = place(json(kind));
    push(placed, *here, std::move(indexedPath));
    if (handsElementsOver) options_.elements->reader->arrayOpens();
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    const Role role = frames_.back().role;
    frames_.pop_back();
    handingMembers_ = !frames_.empty() && frames_.back().role == Role::members;
    if (options_.refuseDuplicateMembers) indexedPaths_.pop_back();
    switch (role) {
      case Role::tree:
        break;
      case Role::element:
        ++frames_.back().elementsHanded;
        options_.elements->reader->element(element_);
        element_ = json();
        break;
      case Role::members:
        ++frames_.back().elementsHanded;
        options_.elements->reader->objectCloses();
        break;
      case Role::member:
        options_.elements->reader->member(memberName_, member_);
        member_ = json();
        break;
    }
    return true;
  }

  json* place(json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& parent = frames_.back();
    json& container = *parent.container;
    if (container.is_array()) {
      container.push_back(std::move(v));
      return &container.back();
    }
    auto& members = container.get_ref<json::object_t&>();
    if (options_.refuseDuplicateMembers && !duplicate_ && members.contains(key_)) {
      duplicate_ = Duplicate{indexedPaths_.back(), std::string(key_)};
    }
    return &members.insert_or_assign(std::string(key_), std::move(v)).first->second;
  }

  json& root_;
  const ParseOptions& options_;
  const ReadTree& read_;
  const std::vector<NumberOverflow>& blanked_;
  ElementReader* const reader_;  // of options_.elements; null without one
  const bool refuseDuplicates_;  // options_.refuseDuplicateMembers, asked in line
  std::vector<Frame> frames_;
  std::vector<std::string> indexedPaths_;  // of each frame, with each element's index, when
                                           // duplicates are refused
  json element_;                           // the element being built for the reader
  json member_;                            // the member of an element being built for the reader
  json memberless_ = json::object();       // stands for an element handed over member by member
  std::string_view key_;  // the member's name: in the text, the tokenizer's buffer or ownedKey_
  std::optional<std::size_t> memberPlace_;  // its place in read_; absent when it is skipped
  std::string ownedKey_;                    // the last name the library gave
  std::string memberName_;                  // of the member built for the reader
  std::vector<std::string> memberNames_;    // of the element handed over member by member, when
                                            // duplicates are refused
  std::size_t skipping_ = 0;                // depth inside a skipped container
  bool handingMembers_ = false;             // the innermost frame is a Role::members one
  std::size_t numbers_ = 0;
  bool overflowSkipped_ = false;
  std::optional<Duplicate> duplicate_;
};

struct Pass {
  bool ok = false;
  bool overflowSkipped = false;
  std::string message;
  std::optional<Duplicate> duplicate;
};

Pass parseInto(json& root, std::string_view text, const ParseOptions& options, const ReadTree& read,
               const std::vector<NumberOverflow>& blanked) {
  DocumentBuilder builder(root, options, read, blanked);
  Pass pass;
  try {
    pass.ok = json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    builder.message = e.what();
  }
  pass.message = builder.message;
  pass.overflowSkipped = builder.overflowSkipped();
  pass.duplicate = builder.duplicate();
  return pass;
}

// The library's words for a text the tokenizer refused, read with the same
// members as the reader reads so that a number beyond range in a skipped member
// does not stand for the fault; empty should the library take the text. Only
// for wording: the tokenizer alone decides whether a text is JSON.
std::string libraryFaultText(std::string_view text, const ParseOptions& options) {
  ParseOptions wording = options;
  wording.elements.reset();  // the element reader has seen the text already
  const ReadTree read(wording.read, std::nullopt);
  json scratch;
  Pass pass = parseInto(scratch, text, wording, read, {});
  if (!pass.ok && pass.overflowSkipped) {
    // The library stops at a number beyond double range wherever it stands; a
    // skipped member may hold one, so read again with them blanked out.
    std::string blankedText(text);
    const std::vector<NumberOverflow> blanked = blankNumberOverflows(blankedText);
    scratch = json();
    pass = parseInto(scratch, blankedText, wording, read, blanked);
  }
  return pass.ok ? std::string() : pass.message;
}

}  // namespace

std::string plainErrorText(std::string text) {
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    text.erase(0, end == std::string::npos ? text.size() : end + 2);
  }
  if (text.starts_with("parse error at ")) text.erase(0, 15);
  if (const auto dash = text.find(" - "); dash != std::string::npos) {
    if (const auto colon = text.rfind(": ", dash); colon != std::string::npos) {
      text = text.substr(0, colon + 2) + text.substr(dash + 3);
    }
  }
  return text;
}

std::optional<json> parseDocument(std::string_view text, std::string* error,
                                  const ParseOptions& options, ParseFault* fault) {
  json root;
  const ReadTree read(options.read, options.elements && options.elements->reader
                                        ? std::optional(options.elements->path)
                                        : std::nullopt);
  const std::vector<NumberOverflow> noneBlanked;
  DocumentBuilder builder(root, options, read, noneBlanked);
  Pass pass;
  switch (JSONTokenizer(text).read(builder)) {
    case JSONTokenizer::Outcome::read:
      pass.ok = true;
      break;
    case JSONTokenizer::Outcome::stopped:
      pass.message = builder.message;
      break;
    case JSONTokenizer::Outcome::malformed:
      pass.message = libraryFaultText(text, options);
      break;
  }
  pass.duplicate = builder.duplicate();
  std::string message;
  std::optional<std::string> objectPath;
  if (!pass.ok) {
    message = pass.message.empty()       ? "not a JSON document"
              : options.libraryErrorText ? "not JSON: " + pass.message
                                         : "not JSON: " + plainErrorText(pass.message);
  } else if (pass.duplicate) {
    const Duplicate& d = *pass.duplicate;
    message = (d.objectPath.empty() ? std::string("document") : d.objectPath) + ": " +
              quotedText(d.name) + " appears twice";
    objectPath = d.objectPath;
  } else {
    return root;
  }
  if (error) *error = message;
  if (fault) {
    fault->message = std::move(message);
    fault->objectPath = std::move(objectPath);
    fault->document = fault->objectPath ? std::move(root) : json();
  }
  return std::nullopt;
}

std::optional<json> parseDocument(std::string_view text, std::string* error, MemberPaths read) {
  ParseOptions options;
  options.read = read;
  return parseDocument(text, error, options);
}

std::string jsonTypeName(const json& value) { return value.type_name(); }

std::optional<std::int64_t> jsonInteger(const json& value) {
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
  return json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
}

}  // namespace sensor_helper
