// The subset of the code-signing requirement language that our requirement
// texts use, parsed and evaluated the way the platform would:
//
//   expr    := and ("or" and)*            "or" binds loosest,
//   and     := unary ("and" unary)*       then "and",
//   unary   := "!" unary | primary        then "!".
//   primary := "(" expr ")"
//            | "identifier" string                      quoted or bare
//            | "anchor" "apple" "generic"
//            | "certificate" "leaf" "[" "field." OID "]" ["exists"]
//            | "certificate" "leaf" "[" "subject.OU" "]" "=" string
//
// A quoted string escapes only the double quote (\"). Anything else
// (wildcards, other operators or keys, info[...], entitlement[...], the word
// "not", trailing text) is a parse error. A requirement that does not parse
// admits nobody, and neither does anything admit unsigned code.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codesign.h"

namespace sensor_helper {

namespace host {

class Requirement {
 public:
  struct Node;

  static std::optional<Requirement> parse(std::string_view text, std::string* error = nullptr);

  // Unsigned code (no identity) satisfies no requirement.
  bool isSatisfiedBy(const std::optional<platform::CodeIdentity>& code) const;

  // Parses and evaluates in one step; a text that does not parse admits nobody.
  static bool admits(std::string_view text, const std::optional<platform::CodeIdentity>& code);

 private:
  explicit Requirement(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

}  // namespace host

}  // namespace sensor_helper
