// ReadTree: the member paths a document's reader reads ("power.system",
// "sensors[].name", "[]" for every element of an array), as a tree of places,
// so that the document reader (json_document.cc) judges every value by one
// small lookup from its parent's place. Made once per parse from the paths
// (which it views, not copies: they outlive it) and then only read, on the
// parsing thread. A place is an index into the tree; `kAll` stands for a place
// where everything is kept, and absent for one that is not read at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "json/json_document.h"

namespace sensor_helper {

class ReadTree {
 public:
  // A place where everything is kept: the whole document, or a listed member
  // with nothing listed below it, and all it holds.
  static constexpr std::size_t kAll = static_cast<std::size_t>(-1);

  // `read` absent: everything is kept. `handedOver`: the path whose values
  // are handed to a reader (an array's elements), when there is a list.
  ReadTree(const std::optional<MemberPaths>& read, std::optional<std::string_view> handedOver);

  std::size_t root() const { return nodes_.empty() ? kAll : 0; }

  // The place of a member `name` of an object at `parent`, or of an element of
  // an array there (`element`); absent when the reader does not read it.
  std::optional<std::size_t> below(std::size_t parent, bool element, std::string_view name) const {
    // A value handed over with nothing listed below it keeps all it holds.
    if (parent == kAll || nodes_[parent].keepsAllBelow) return kAll;
    const Node& node = nodes_[parent];
    if (element) return node.elementsPlace;
    // The objects of one place tend to give their members in one order: the
    // member after the one found last is tried first, here, and only
    // another name is searched for.
    if (!node.members.empty()) {
      const Member& guess = node.members[node.nextGuess];
      if (guess.name.size() == name.size() &&
          sameBytes(guess.name.data(), name.data(), name.size())) {
        if (++node.nextGuess == node.members.size()) node.nextGuess = 0;
        return guess.place;
      }
    }
    return searched(node, name);
  }

  // Whether a value at `place` goes to the reader rather than into the tree.
  bool handedOver(std::size_t place) const { return place != kAll && nodes_[place].handedOver; }
  // Whether the elements of an array at `place` do.
  bool elementsHandedOver(std::size_t place) const {
    return place != kAll && nodes_[place].elements && nodes_[*nodes_[place].elements].handedOver;
  }

 private:
  // Whether the `size` bytes at `a` and at `b` are the same: names of up to
  // sixteen bytes by two overlapping loads from each, longer ones in full.
  static bool sameBytes(const char* a, const char* b, std::size_t size) {
    const auto load = [](const char* p, auto word) {
      std::memcpy(&word, p, sizeof word);
      return word;
    };
    if (size >= 8 && size <= 16) {
      return load(a, std::uint64_t{}) == load(b, std::uint64_t{}) &&
             load(a + size - 8, std::uint64_t{}) == load(b + size - 8, std::uint64_t{});
    }
    if (size >= 4 && size < 8) {
      return load(a, std::uint32_t{}) == load(b, std::uint32_t{}) &&
             load(a + size - 4, std::uint32_t{}) == load(b + size - 4, std::uint32_t{});
    }
    if (size < 4) {
      for (std::size_t i = 0; i < size; ++i) {
        if (a[i] != b[i]) return false;
      }
      return true;
    }
    return std::memcmp(a, b, size) == 0;
  }

  struct Member {
    std::string_view name;
    std::size_t node;
    std::optional<std::size_t> place;  // what `below` answers for it
  };

  struct Node {
    std::vector<Member> members;
    std::optional<std::size_t> elements;
    mutable std::size_t nextGuess = 0;         // in members: where a search starts
    std::optional<std::size_t> elementsPlace;  // what `below` answers for an element
    bool listed = false;
    bool handedOver = false;
    bool keepsAllBelow = false;  // handed over, with nothing listed below it
    // Nothing listed below it: it keeps all it holds.
    bool keepsAll() const { return members.empty() && !elements; }
  };

  // The node of a path, made with those on the way when missing.
  std::size_t nodeOf(std::string_view path);

  // What `below` answers for a member `name` of `node` that is not the one
  // tried first.
  static std::optional<std::size_t> searched(const Node& node, std::string_view name);

  // The objects of one place tend to give their members in one order: the
  // search starts after the member found last.
  static const Member* find(const Node& node, std::string_view name) {
    const Member* const first = node.members.data();
    const Member* const last = first + node.members.size();
    const Member* member = first + node.nextGuess;
    for (std::size_t tried = 0; tried < node.members.size(); ++tried) {
      const Member* const candidate = member;
      if (++member == last) member = first;
      if (candidate->name.size() == name.size() &&
          sameBytes(candidate->name.data(), name.data(), name.size())) {
        node.nextGuess = static_cast<std::size_t>(member - first);
        return candidate;
      }
    }
    return nullptr;
  }

  // What `below` answers for the node at `child`: absent when nothing is read
  // there, kAll when all it holds is kept.
  std::optional<std::size_t> placeOf(std::size_t child) const;

  std::size_t memberOf(std::size_t parent, std::string_view name);

  std::size_t elementsOf(std::size_t parent);

  std::vector<Node> nodes_;
};

}  // namespace sensor_helper
