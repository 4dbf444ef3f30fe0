#include "json/read_tree.h"

#include <algorithm>

namespace sensor_helper {

ReadTree::ReadTree(const std::optional<MemberPaths>& read,
                   std::optional<std::string_view> handedOver) {
  if (!read) return;
  nodes_.emplace_back();
  for (std::string_view path : *read) nodes_[nodeOf(path)].listed = true;
  if (handedOver) nodes_[nodeOf(*handedOver)].handedOver = true;
  // Each answer of memberBelow and elementBelow worked out once, beside the name it answers.
  for (Node& node : nodes_) {
    node.keepsAllBelow = node.handedOver && node.keepsAll();
    for (std::size_t i = 0; i < node.members.size(); ++i) {
      Member& member = node.members[i];
      member.place = placeOf(member.node);
      std::uint8_t& slot = node.byHash[hashOf(member.name)];
      if (slot == 0 && i < 255) slot = static_cast<std::uint8_t>(i + 1);
    }
    if (node.elements) node.elementsPlace = placeOf(*node.elements);
  }
}

// The node of a path, made with those on the way when missing.
std::size_t ReadTree::nodeOf(std::string_view path) {
  std::size_t node = 0;
  while (!path.empty()) {
    if (path.starts_with("[]")) {
      path.remove_prefix(2);
      node = elementsOf(node);
    } else {
      if (path.front() == '.') path.remove_prefix(1);
      const std::size_t end = std::min(path.find('.'), path.find("[]"));
      node = memberOf(node, path.substr(0, end));
      path.remove_prefix(std::min(end, path.size()));
    }
  }
  return node;
}

// What memberBelow or elementBelow answer for the node at `child`: absent when nothing is read
// there, kAll when all it holds is kept.
std::optional<std::size_t> ReadTree::placeOf(std::size_t child) const {
  const Node& node = nodes_[child];
  if (!node.listed) return std::nullopt;
  return node.keepsAll() && !node.handedOver ? kAll : child;
}

std::optional<std::size_t> ReadTree::searched(const Node& node, std::string_view name) {
  const Member* const member = find(node, name);
  return member ? member->place : std::nullopt;
}

std::size_t ReadTree::memberOf(std::size_t parent, std::string_view name) {
  if (const Member* found = find(nodes_[parent], name)) return found->node;
  nodes_.emplace_back();
  nodes_[parent].members.push_back(Member{name, nodes_.size() - 1, std::nullopt});
  return nodes_.size() - 1;
}

std::size_t ReadTree::elementsOf(std::size_t parent) {
  if (!nodes_[parent].elements) {
    nodes_.emplace_back();
    nodes_[parent].elements = nodes_.size() - 1;
  }
  return *nodes_[parent].elements;
}

}  // namespace sensor_helper
