// ReadTree: the member paths a document's reader reads ("power.system",
// "sensors[].name", "[]" for every element of an array), as a tree of places,
// so that the document reader (json_document.cc) judges every value by one
// small lookup from its parent's place. Made once per parse from the paths
// (which it views, not copies: they outlive it) and then only read, on the
// parsing thread. A place is an index into the tree; `kAll` stands for a place
// where everything is kept, and absent for one that is not read at all.
#pragma once

#include <array>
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

  // The place of a member `name` of an object at `parent`; absent when the
  // reader does not read it.
  std::optional<std::size_t> memberBelow(std::size_t parent, std::string_view name) const {
    // A value handed over with nothing listed below it keeps all it holds.
    if (parent == kAll) return kAll;
    const Node& node = nodes_[parent];
    if (node.keepsAllBelow) return kAll;
    // Found by a slot of the name's hash, and searched for only when another
    // member has that slot or no member has the name.
    if (const std::uint8_t slot = node.byHash[hashOf(name)]; slot != 0) {
      const Member& member = node.members[slot - 1];
      if (member.name.size() == name.size() &&
          sameBytes(member.name.data(), name.data(), name.size())) {
        return member.place;
      }
    }
    return searched(node, name);
  }

  // The place of each element of an array at `parent`; absent when the
  // reader does not read them.
  std::optional<std::size_t> elementBelow(std::size_t parent) const {
    if (parent == kAll || nodes_[parent].keepsAllBelow) return kAll;
    return nodes_[parent].elementsPlace;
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
      // The first, middle and last byte: each byte of a name this short.
      return size == 0 ||
             (a[0] == b[0] && a[size / 2] == b[size / 2] && a[size - 1] == b[size - 1]);
    }
    return std::memcmp(a, b, size) == 0;
  }

  static constexpr std::size_t kHashSlots = 32;

  struct Member {
    std::string_view name;
    std::size_t node;
    std::optional<std::size_t> place;  // what memberBelow answers for it
  };

  struct Node {
    std::vector<Member> members;
    std::optional<std::size_t> elements;
    // By hashOf a name: 1 + the index in members of the first member of that
    // hash (of the first 255), 0 for none.
    std::array<std::uint8_t, kHashSlots> byHash{};
    std::optional<std::size_t> elementsPlace;  // what elementBelow answers
    bool listed = false;
    bool handedOver = false;
    bool keepsAllBelow = false;  // handed over, with nothing listed below it
    // Nothing listed below it: it keeps all it holds.
    bool keepsAll() const { return members.empty() && !elements; }
  };

  // The node of a path, made with those on the way when missing.
  std::size_t nodeOf(std::string_view path);

  // What memberBelow answers for a member `name` of `node` not found by its
  // slot: another member has the slot, or none has the name.
  static std::optional<std::size_t> searched(const Node& node, std::string_view name);

  // A name's slot in Node::byHash, from its length and its first and last
  // bytes: the few member names of one object rarely share one.
  static std::size_t hashOf(std::string_view name) {
    if (name.empty()) return 0;
    const auto first = static_cast<unsigned char>(name.front());
    const auto last = static_cast<unsigned char>(name.back());
    return (name.size() * 5 + first + last * 3) % kHashSlots;
  }

  static const Member* find(const Node& node, std::string_view name) {
    for (const Member& member : node.members) {
      if (member.name.size() == name.size() &&
          sameBytes(member.name.data(), name.data(), name.size())) {
        return &member;
      }
    }
    return nullptr;
  }

  // What memberBelow or elementBelow answer for the node at `child`: absent when nothing is read
  // there, kAll when all it holds is kept.
  std::optional<std::size_t> placeOf(std::size_t child) const;

  std::size_t memberOf(std::size_t parent, std::string_view name);

  std::size_t elementsOf(std::size_t parent);

  std::vector<Node> nodes_;
};

}  // namespace sensor_helper
