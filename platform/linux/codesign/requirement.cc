/*
 * Turns a requirement text into a tree of nodes and evaluates that tree against a code identity.
 * The parser cuts the whole text into tokens first, then descends from orExpr through andExpr and
 * unary to primary, so the call chain itself sets the precedence of the operators. A step that
 * fails records a message and returns a null node, which its callers pass up until parse hands the
 * message out. Requirement holds the finished root through a shared pointer to const, so copies
 * share one tree. A text that does not parse and code without an identity both end in a refusal.
 */
#include "platform/linux/codesign/requirement.h"

#include <cctype>
#include <vector>

namespace sensor_helper {

namespace host {

// Operator nodes leave text empty and use the children: both for orNode and andNode, left alone
// for notNode. The other kinds have no children, and anchorApple needs no text either.
struct Requirement::Node {
  enum class Kind { orNode, andNode, notNode, identifier, anchorApple, fieldExists, subjectOU };
  Kind kind;
  std::string text;  // identifier, OID or OU
  std::shared_ptr<const Node> left, right;
};

namespace {

using Node = Requirement::Node;
using NodePtr = std::shared_ptr<const Node>;

struct Token {
  enum class Kind { word, string, open, close, openBracket, closeBracket, bang, equals, end };
  Kind kind;
  std::string text;
};

bool isWordChar(char c) {
  // The cast matters for bytes above 127: where char is signed they would reach isalnum as
  // negative values, which is undefined.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  NodePtr parse(std::string* error) {
    if (!tokenize()) return failWith(error);
    NodePtr root = orExpr();
    // A valid beginning is not enough. In "identifier a trailing", orExpr stops before the third
    // word with a complete node, and only this test turns that into an error.
    if (root && peek().kind != Token::Kind::end) root = fail("unexpected text after the end");
    if (!root) return failWith(error);
    return root;
  }

 private:
  NodePtr failWith(std::string* error) {
    if (error) *error = error_;
    return nullptr;
  }

  NodePtr fail(const std::string& what) {
    // The first message wins, so a caller that fails in turn cannot cover the more precise reason
    // found deeper down.
    if (error_.empty()) error_ = what;
    return nullptr;
  }

  bool tokenize() {
    std::size_t i = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
      } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '!' || c == '=') {
        static constexpr std::string_view kSymbols = "()[]!=";
        constexpr Token::Kind kKinds[] = {Token::Kind::open,        Token::Kind::close,
                                          Token::Kind::openBracket, Token::Kind::closeBracket,
                                          Token::Kind::bang,        Token::Kind::equals};
        // The position in kSymbols selects the kind, so both lists must keep the same order: ']'
        // is found at 3, which is closeBracket.
        tokens_.push_back({kKinds[kSymbols.find(c)], std::string(1, c)});
        ++i;
      } else if (c == '"') {
        std::string value;
        ++i;
        for (;;) {
          // fail returns a null pointer, so the cast yields false while the message is kept for
          // parse.
          if (i >= text_.size()) return static_cast<bool>(fail("unterminated string"));
          if (text_[i] == '"') break;
          if (text_[i] == '\\') {
            if (i + 1 >= text_.size() || text_[i + 1] != '"') {
              return static_cast<bool>(fail("only \\\" may be escaped in a string"));
            }
            // Skips the backslash only. The quote after it is then appended below as an ordinary
            // character and is not tested as the end of the string.
            ++i;
          }
          value += text_[i++];
        }
        ++i;
        tokens_.push_back({Token::Kind::string, std::move(value)});
      } else if (isWordChar(c)) {
        std::string word;
        while (i < text_.size() && isWordChar(text_[i])) word += text_[i++];
        tokens_.push_back({Token::Kind::word, std::move(word)});
      } else {
        return static_cast<bool>(fail(std::string("unexpected character '") + c + "'"));
      }
    }
    // Checked before the end marker is added and before any recursion starts: 512 tokens pass, 513
    // are refused.
    if (tokens_.size() > kMaxTokens) return static_cast<bool>(fail("requirement too long"));
    // The parser relies on this last token: peek always has something to read, and take stays on
    // it instead of moving past the vector.
    tokens_.push_back({Token::Kind::end, {}});
    return true;
  }

  // Bounds on the tree, so that parsing, evaluation and destruction (all
  // recursive) stay shallow whatever the text.
  static constexpr std::size_t kMaxTokens = 512;
  // Parentheses and "!" share this one count, so "!(!(" already uses four levels.
  static constexpr int kMaxDepth = 32;

  const Token& peek() const { return tokens_[position_]; }
  Token take() { return tokens_[position_ < tokens_.size() - 1 ? position_++ : position_]; }
  bool isWord(std::string_view word) const {
    return peek().kind == Token::Kind::word && peek().text == word;
  }
  bool expectWord(std::string_view word) {
    if (!isWord(word)) return false;
    take();
    return true;
  }

  NodePtr binary(Node::Kind kind, NodePtr left, NodePtr right) {
    if (!left || !right) return nullptr;
    return std::make_shared<Node>(Node{kind, {}, std::move(left), std::move(right)});
  }

  NodePtr orExpr() {
    NodePtr left = andExpr();
    while (left && isWord("or")) {
      take();
      // Groups to the left: "a or b or c" becomes ((a or b) or c). Such chains deepen the tree
      // without touching depth_, so kMaxTokens is what bounds them.
      left = binary(Node::Kind::orNode, left, andExpr());
    }
    return left;
  }

  NodePtr andExpr() {
    NodePtr left = unary();
    while (left && isWord("and")) {
      take();
      left = binary(Node::Kind::andNode, left, unary());
    }
    return left;
  }

  NodePtr unary() {
    if (peek().kind == Token::Kind::bang) {
      take();
      if (++depth_ > kMaxDepth) return fail("requirement nested too deeply");
      NodePtr operand = unary();
      --depth_;
      if (!operand) return nullptr;
      return std::make_shared<Node>(Node{Node::Kind::notNode, {}, std::move(operand), nullptr});
    }
    return primary();
  }

  std::optional<std::string> stringValue() {
    const Token& t = peek();
    // Quoting lifts the keyword restriction: identifier "and" is accepted, while a bare and is
    // left for the operator loops.
    if (t.kind == Token::Kind::string) return take().text;
    // A bare string: a word that is not one of the language's keywords.
    if (t.kind == Token::Kind::word && t.text != "and" && t.text != "or") return take().text;
    return std::nullopt;
  }

  NodePtr leaf(Node::Kind kind, std::string text) {
    return std::make_shared<Node>(Node{kind, std::move(text), nullptr, nullptr});
  }

  NodePtr primary() {
    const Token& t = peek();
    if (t.kind == Token::Kind::open) {
      take();
      if (++depth_ > kMaxDepth) return fail("requirement nested too deeply");
      NodePtr inner = orExpr();
      --depth_;
      if (!inner) return nullptr;
      if (peek().kind != Token::Kind::close) return fail("expected ')'");
      take();
      return inner;
    }
    if (t.kind != Token::Kind::word) return fail("expected a requirement, found '" + t.text + "'");
    if (expectWord("identifier")) {
      auto value = stringValue();
      if (!value) return fail("expected a string after identifier");
      return leaf(Node::Kind::identifier, *value);
    }
    if (expectWord("anchor")) {
      if (!expectWord("apple") || !expectWord("generic")) {
        return fail("only 'anchor apple generic' is supported");
      }
      return leaf(Node::Kind::anchorApple, {});
    }
    if (expectWord("certificate")) return certificate();
    return fail("unsupported requirement '" + t.text + "'");
  }

  static bool isOID(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    char previous = '.';
    for (char c : text) {
      // A dot may not follow a dot, and anything else must be a digit: "1..2" fails at its second
      // dot.
      if (c == '.' ? previous == '.' : !std::isdigit(static_cast<unsigned char>(c))) return false;
      previous = c;
    }
    return true;
  }

  NodePtr certificate() {
    if (!expectWord("leaf")) return fail("only the leaf certificate is supported");
    if (peek().kind != Token::Kind::openBracket) return fail("expected '['");
    take();
    if (peek().kind != Token::Kind::word) return fail("expected a certificate key");
    const std::string key = take().text;
    if (peek().kind != Token::Kind::closeBracket) return fail("expected ']'");
    take();
    // Dots are word characters, so the tokenizer delivers "field.1.2.3" as one word. Dropping the
    // six characters of "field." leaves "1.2.3"; a bare "field." leaves an empty text, which isOID
    // refuses.
    if (key.starts_with("field.") && isOID(std::string_view(key).substr(6))) {
      // The result is ignored because the word is optional; the call only consumes it when it is
      // there.
      expectWord("exists");
      return leaf(Node::Kind::fieldExists, key.substr(6));
    }
    if (key == "subject.OU") {
      if (peek().kind != Token::Kind::equals) return fail("expected '=' after subject.OU");
      take();
      auto value = stringValue();
      if (!value) return fail("expected a string after '='");
      return leaf(Node::Kind::subjectOU, *value);
    }
    return fail("unsupported certificate key '" + key + "'");
  }

  std::string_view text_;
  std::vector<Token> tokens_;
  std::size_t position_ = 0;
  int depth_ = 0;
  std::string error_;
};

bool evaluate(const Node& node, const platform::CodeIdentity& code) {
  switch (node.kind) {
    case Node::Kind::orNode:
      return evaluate(*node.left, code) || evaluate(*node.right, code);
    case Node::Kind::andNode:
      return evaluate(*node.left, code) && evaluate(*node.right, code);
    case Node::Kind::notNode:
      return !evaluate(*node.left, code);
    case Node::Kind::identifier:
      return code.identifier == node.text;
    case Node::Kind::anchorApple:
      return code.anchorApple;
    case Node::Kind::fieldExists:
      return code.leafFields.count(node.text) > 0;
    case Node::Kind::subjectOU:
      // Compares an optional with a string, so a certificate without an OU matches no text, not
      // even an empty one.
      return code.leafOU == node.text;
  }
  return false;
}

}  // namespace

std::optional<Requirement> Requirement::parse(std::string_view text, std::string* error) {
  Parser parser(text);
  NodePtr root = parser.parse(error);
  if (!root) return std::nullopt;
  return Requirement(std::move(root));
}

bool Requirement::isSatisfiedBy(const std::optional<platform::CodeIdentity>& code) const {
  return code.has_value() && evaluate(*root_, *code);
}

bool Requirement::admits(std::string_view text, const std::optional<platform::CodeIdentity>& code) {
  auto requirement = parse(text);
  return requirement && requirement->isSatisfiedBy(code);
}

}  // namespace host

}  // namespace sensor_helper
