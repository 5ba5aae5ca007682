/*
 * Parses a code-signing requirement and evaluates it against the facts known about a signer. The
 * text passes through tokenize, then a recursive-descent Parser that builds a tree of nodes, which
 * CodeRequirement keeps together with the text. Evaluator walks that tree and, on failure, reports
 * the clause and the reason. Nodes refer to their source by offsets, so text and tree must stay
 * together. Inside the file, errors travel as ParseError with an offset; parse turns them into
 * CodeRequirementError.
 */
#include "daemon/code_requirement.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarnwick {

namespace {

// Bounds what hostile or mistaken text can make the parser do.
constexpr std::size_t maxTextSize = 4096;
// Bounds the recursion of the parser and so also that of the evaluator. Each "!" or "(" adds one
// level: 63 of them nested are accepted, the 64th is refused.
constexpr int maxDepth = 64;
constexpr long maxCertificateIndex = 64;

enum class TokenKind {
  word,
  integer,
  string,
  leftParen,
  rightParen,
  leftBracket,
  rightBracket,
  equals,
  bang,
  dot,
  end
};

// begin and end are byte offsets into the source, with end one past the last byte. For a string
// they include the quotes, though value does not.
struct Token {
  TokenKind kind = TokenKind::end;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string value;  // words and integers as written; strings unescaped
};

struct ParseError {
  ParseError(std::size_t offset, std::string message) : offset(offset), message(std::move(message)) {}
  std::size_t offset;
  std::string message;
};

bool isWordStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordChar(char c) { return isWordStart(c) || isDigit(c); }

// Splits the text into tokens and always finishes with one of kind end, placed at the text's size.
// The parser relies on that last token to look ahead without checking bounds.
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    Token token;
    token.begin = i;
    if (i == text.size()) {
      token.end = i;
      tokens.push_back(std::move(token));
      return tokens;
    }
    const char c = text[i];
    if (isWordStart(c)) {
      token.kind = TokenKind::word;
      while (i < text.size() && isWordChar(text[i])) ++i;
      token.value = std::string(text.substr(token.begin, i - token.begin));
    } else if (isDigit(c) || (c == '-' && i + 1 < text.size() && isDigit(text[i + 1]))) {
      token.kind = TokenKind::integer;
      ++i;
      while (i < text.size() && isDigit(text[i])) ++i;
      // Keeps "12ab" from being read as the number 12 followed by the word "ab"; the error points
      // at the "a".
      if (i < text.size() && isWordChar(text[i])) throw ParseError(i, "malformed number");
      token.value = std::string(text.substr(token.begin, i - token.begin));
    } else if (c == '"') {
      token.kind = TokenKind::string;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char d = text[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\') {
          if (i == text.size() || (text[i] != '"' && text[i] != '\\'))
            throw ParseError(i - 1, "unknown escape in string");
          token.value += text[i++];
        } else if (d == '\0' || d == '\n') {
          throw ParseError(i - 1, "control character in string");
        } else {
          token.value += d;
        }
      }
      // Reported at the opening quote, since the scan has run to the end of the text by now.
      if (!closed) throw ParseError(token.begin, "unterminated string");
    } else {
      switch (c) {
        case '(': token.kind = TokenKind::leftParen; break;
        case ')': token.kind = TokenKind::rightParen; break;
        case '[': token.kind = TokenKind::leftBracket; break;
        case ']': token.kind = TokenKind::rightBracket; break;
        case '=': token.kind = TokenKind::equals; break;
        case '!': token.kind = TokenKind::bang; break;
        case '.': token.kind = TokenKind::dot; break;
        default: throw ParseError(i, "unexpected character");
      }
      ++i;
    }
    token.end = i;
    tokens.push_back(std::move(token));
  }
}

}  // namespace

// One clause of the requirement. Which members matter depends on kind: children for the or, and
// and not nodes, value for identifier, and certificateIndex, field and value for certificateField.
struct CodeRequirement::Node {
  enum class Kind { orNode, andNode, notNode, anchor, identifier, certificateField };
  Kind kind;
  std::size_t begin = 0, end = 0;  // source text of the clause
  std::vector<std::unique_ptr<Node>> children;
  // Positive values count from the leaf and negative ones from the root, so -2 is the certificate
  // just below the root.
  long certificateIndex = 0;  // 0 = leaf, -1 = root
  std::string field;
  std::string value;
};

namespace {

using Node = CodeRequirement::Node;

// Recursive descent with one method per precedence level: "or" binds loosest, then "and", then
// "!". So `a or b and c` becomes an or node holding a and the and node of b and c.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::unique_ptr<Node> parseAll() {
    auto node = parseOr(0);
    // Without this check, a valid clause followed by stray text would be accepted and the rest
    // silently ignored.
    if (peek().kind != TokenKind::end) throw ParseError(peek().begin, "expected \"and\", \"or\" or the end");
    return node;
  }

 private:
  const Token& peek() const { return tokens_[position_]; }
  // Never moves past the end token, so peek stays in range even after the input is used up.
  const Token& take() { return tokens_[position_ < tokens_.size() - 1 ? position_++ : position_]; }
  // Compares the kind as well, so a quoted "and" is not taken for the keyword. The match is exact:
  // "AND" is not a keyword either.
  bool atWord(std::string_view word) const { return peek().kind == TokenKind::word && peek().value == word; }

  const Token& expect(TokenKind kind, std::string_view what) {
    if (peek().kind != kind) throw ParseError(peek().begin, "expected " + std::string(what));
    return take();
  }
  void expectWord(std::string_view word) {
    if (!atWord(word)) throw ParseError(peek().begin, "expected \"" + std::string(word) + "\"");
    take();
  }

  // Parses operands separated by keyword. A single operand is returned as it is, without a
  // wrapping node. Longer chains become one flat node, so `a and b and c` has three children and
  // uses no extra depth.
  std::unique_ptr<Node> binary(Node::Kind kind, std::string_view keyword, int depth,
                               std::unique_ptr<Node> (Parser::*operand)(int)) {
    auto first = (this->*operand)(depth);
    if (!atWord(keyword)) return first;
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->begin = first->begin;
    node->children.push_back(std::move(first));
    while (atWord(keyword)) {
      take();
      node->children.push_back((this->*operand)(depth));
    }
    node->end = node->children.back()->end;
    return node;
  }

  std::unique_ptr<Node> parseOr(int depth) { return binary(Node::Kind::orNode, "or", depth, &Parser::parseAnd); }
  std::unique_ptr<Node> parseAnd(int depth) { return binary(Node::Kind::andNode, "and", depth, &Parser::parseUnary); }

  std::unique_ptr<Node> parseUnary(int depth) {
    if (depth >= maxDepth) throw ParseError(peek().begin, "nested too deeply");
    if (peek().kind == TokenKind::bang) {
      auto node = std::make_unique<Node>();
      node->kind = Node::Kind::notNode;
      node->begin = take().begin;
      node->children.push_back(parseUnary(depth + 1));
      node->end = node->children.back()->end;
      return node;
    }
    return parsePrimary(depth);
  }

  std::unique_ptr<Node> parsePrimary(int depth) {
    // The reference stays valid while tokens are taken, because only position_ changes and the
    // vector does not.
    const Token& first = peek();
    if (first.kind == TokenKind::leftParen) {
      const std::size_t begin = take().begin;
      // Starts again at the loosest level, so parentheses can hold any expression. In `identifier
      // = "a" and (anchor trusted)` the inner clause then spans offsets 21 to 37 with its
      // parentheses, and the and node spans 0 to 37.
      auto inner = parseOr(depth + 1);
      const std::size_t end = expect(TokenKind::rightParen, "\")\"").end;
      // The parenthesised text is the clause a failure names.
      inner->begin = begin;
      inner->end = end;
      return inner;
    }
    if (first.kind != TokenKind::word) throw ParseError(first.begin, "expected a clause");
    auto node = std::make_unique<Node>();
    node->begin = first.begin;
    if (first.value == "anchor") {
      take();
      if (atWord("apple")) {
        take();
        expectWord("generic");
      } else if (atWord("trusted")) {
        take();
      } else {
        throw ParseError(peek().begin, "expected \"apple generic\" or \"trusted\"");
      }
      // Both spellings produce the same node, so `anchor apple generic` and `anchor trusted`
      // evaluate alike, against the configured trust anchors.
      node->kind = Node::Kind::anchor;
    } else if (first.value == "identifier") {
      take();
      expect(TokenKind::equals, "\"=\"");
      node->kind = Node::Kind::identifier;
      node->value = expect(TokenKind::string, "a quoted string").value;
    } else if (first.value == "certificate") {
      take();
      node->kind = Node::Kind::certificateField;
      node->certificateIndex = parseCertificateReference();
      expect(TokenKind::leftBracket, "\"[\"");
      expectWord("subject");
      expect(TokenKind::dot, "\".\"");
      const Token& field = expect(TokenKind::word, "a subject field");
      bool known = false;
      // An unknown field name is refused while parsing, so a misspelling shows up at once and not
      // as a clause that can never match.
      for (auto name : platform::certificateSubjectFields) known = known || field.value == name;
      if (!known) throw ParseError(field.begin, "unknown subject field \"" + field.value + "\"");
      node->field = field.value;
      expect(TokenKind::rightBracket, "\"]\"");
      expect(TokenKind::equals, "\"=\"");
      node->value = expect(TokenKind::string, "a quoted string").value;
    } else {
      throw ParseError(first.begin, "unknown clause \"" + first.value + "\"");
    }
    // The clause ends where the last taken token ends. At least one token has been taken by now,
    // so the index cannot be negative.
    node->end = tokens_[position_ - 1].end;
    return node;
  }

  // Returns 0 for the leaf, -1 for the root, and otherwise the signed number as written; "-0"
  // therefore means the leaf.
  long parseCertificateReference() {
    const Token& token = peek();
    if (atWord("leaf")) {
      take();
      return 0;
    }
    if (atWord("root") || atWord("anchor")) {
      take();
      return -1;
    }
    if (token.kind == TokenKind::integer) {
      const std::string& digits = token.value;
      const bool negative = digits[0] == '-';
      const std::string_view magnitude = std::string_view(digits).substr(negative ? 1 : 0);
      // The length is limited before the conversion, so the value cannot overflow. "64" passes,
      // "65" fails the range check below and "1000" fails here.
      if (magnitude.size() > 3) throw ParseError(token.begin, "certificate index out of range");
      long value = 0;
      for (char c : magnitude) value = value * 10 + (c - '0');
      if (value > maxCertificateIndex) throw ParseError(token.begin, "certificate index out of range");
      take();
      return negative ? -value : value;
    }
    throw ParseError(token.begin, "expected \"leaf\", \"root\" or a certificate index");
  }

  std::vector<Token> tokens_;
  std::size_t position_ = 0;
};

// Writes a value as the requirement language would, escaping quotes and backslashes, so the end of
// a signer's text is clear in a message.
std::string quoted(std::string_view value) {
  std::string text = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  return text + '"';
}

std::string certificateName(long index) {
  if (index == 0) return "leaf";
  if (index == -1) return "root";
  return "certificate " + std::to_string(index);
}

}  // namespace

CodeRequirement::CodeRequirement(std::string text, std::unique_ptr<Node> root)
    : text_(std::move(text)), root_(std::move(root)) {}
// Defined here because destroying a unique_ptr<Node> needs the complete Node, which only this file
// has.
CodeRequirement::CodeRequirement(CodeRequirement&&) noexcept = default;
CodeRequirement& CodeRequirement::operator=(CodeRequirement&&) noexcept = default;
CodeRequirement::~CodeRequirement() = default;

// Throws CodeRequirementError for text that does not parse. The length is checked before
// tokenizing, so overlong text costs nothing more; exactly 4096 bytes are still accepted.
CodeRequirement CodeRequirement::parse(std::string_view text) {
  try {
    if (text.size() > maxTextSize) throw ParseError(maxTextSize, "requirement too long");
    Parser parser(tokenize(text));
    auto root = parser.parseAll();
    return CodeRequirement(std::string(text), std::move(root));
  } catch (const ParseError& failure) {
    throw CodeRequirementError("at offset " + std::to_string(failure.offset) + ": " + failure.message);
  }
}

namespace {

// Holds references only, so it must not outlive the requirement or the signer; evaluate uses it as
// a temporary.
struct Evaluator {
  const std::string& text;
  const platform::SignerFacts& signer;

  CodeRequirement::Evaluation failed(const Node& node, std::string detail) const {
    return {false, text.substr(node.begin, node.end - node.begin), std::move(detail)};
  }

  CodeRequirement::Evaluation evaluate(const Node& node) const {
    switch (node.kind) {
      case Node::Kind::andNode:
        // Stops at the first clause that fails and returns its result unchanged, so the message
        // names that clause and not the whole conjunction.
        for (const auto& child : node.children) {
          auto result = evaluate(*child);
          if (!result.satisfied) return result;
        }
        return {true, {}, {}};
      case Node::Kind::orNode: {
        // When no alternative holds, the reasons of all of them are joined with "; " and the whole
        // or clause is named as the one that failed.
        std::string details;
        for (const auto& child : node.children) {
          auto result = evaluate(*child);
          if (result.satisfied) return result;
          if (!details.empty()) details += "; ";
          details += result.detail;
        }
        return failed(node, details);
      }
      case Node::Kind::notNode: {
        auto result = evaluate(*node.children.front());
        if (!result.satisfied) return {true, {}, {}};
        return failed(node, "the negated clause holds");
      }
      case Node::Kind::anchor:
        // An empty chain fails even when anchored is set, since there is no certificate to speak
        // for.
        if (signer.anchored && !signer.chain.empty()) return {true, {}, {}};
        return failed(node, "the chain does not verify to the trust anchors" +
                                (signer.anchorFailure.empty() ? std::string() : ": " + signer.anchorFailure));
      case Node::Kind::identifier:
        if (signer.identifier == node.value) return {true, {}, {}};
        return failed(node, "the signing identifier is " + quoted(signer.identifier));
      case Node::Kind::certificateField: return evaluateField(node);
    }
    return failed(node, "unknown clause");
  }

  CodeRequirement::Evaluation evaluateField(const Node& node) const {
    const long size = static_cast<long>(signer.chain.size());
    long index = node.certificateIndex;
    // Only the leaf is known when the chain is not anchored.
    if (index != 0 && !signer.anchored)
      return failed(node, "the chain does not verify to the trust anchors, so it has no " + certificateName(index));
    // Resolves an index counted from the root. In a chain of three, -1 becomes 2, while -4 becomes
    // -1 and is refused by the next check. With a single certificate, leaf and root are the same
    // one.
    if (index < 0) index += size;
    if (index < 0 || index >= size) return failed(node, "the chain has no " + certificateName(node.certificateIndex));
    const auto& subject = signer.chain[static_cast<std::size_t>(index)];
    const std::string* found = nullptr;
    // Goes through all the fields and does not stop at the first match, because a second value for
    // the same field has to be noticed.
    for (const auto& [field, value] : subject.fields) {
      if (field != node.field) continue;
      // Two values for one field are ambiguous: the clause does not hold.
      if (found)
        return failed(node,
                      "the " + certificateName(node.certificateIndex) + " subject has more than one " + node.field);
      found = &value;
    }
    if (!found) return failed(node, "the " + certificateName(node.certificateIndex) + " subject has no " + node.field);
    if (*found == node.value) return {true, {}, {}};
    return failed(node,
                  "the " + certificateName(node.certificateIndex) + " subject " + node.field + " is " + quoted(*found));
  }
};

}  // namespace

// Builds the one-line text that the admission callbacks return as the reason for a refusal.
std::string CodeRequirement::Evaluation::explanation() const {
  if (satisfied) return "the requirement is satisfied";
  return "clause `" + failedClause + "` fails: " + detail;
}

CodeRequirement::Evaluation CodeRequirement::evaluate(const platform::SignerFacts& signer) const {
  return Evaluator{text_, signer}.evaluate(*root_);
}

}  // namespace tarnwick
