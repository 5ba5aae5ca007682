// Code-signing requirements: the text a client's signature must satisfy, parsed
// and evaluated against what the verified signature tells about its signer.
//
// Grammar (precedence: ! binds tightest, then and, then or):
//   expr     := and ("or" and)*
//   and      := unary ("and" unary)*
//   unary    := "!" unary | primary
//   primary  := "(" expr ")"
//             | "anchor" "apple" "generic" | "anchor" "trusted"
//             | "identifier" "=" string
//             | "certificate" cert "[" "subject" "." field "]" "=" string
//   cert     := "leaf" | "root" | "anchor" | integer   (0 = leaf, -1 = root)
//   field    := CN | O | OU | C | L | ST | STREET | email
//   string   := '"' (any character but '"' and '\', or '\' followed by '"' or '\')* '"'
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/signature_format.h"

namespace tarnwick {

// Thrown for a requirement text that does not parse; what() says where and why:
// "at offset 25: unknown clause "identifer"".
class CodeRequirementError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CodeRequirement {
 public:
  // Throws CodeRequirementError.
  static CodeRequirement parse(std::string_view text);

  struct Evaluation {
    bool satisfied = false;
    std::string failedClause;  // the clause's own text, e.g. identifier = "x"
    std::string detail;        // what the signer has instead
    // "clause `identifier = "x"` fails: the signing identifier is "y"", for messages.
    std::string explanation() const;
  };
  Evaluation evaluate(const platform::SignerFacts& signer) const;

  const std::string& text() const noexcept { return text_; }

  struct Node;
  CodeRequirement(CodeRequirement&&) noexcept;
  CodeRequirement& operator=(CodeRequirement&&) noexcept;
  CodeRequirement(const CodeRequirement&) = delete;
  CodeRequirement& operator=(const CodeRequirement&) = delete;
  ~CodeRequirement();

 private:
  CodeRequirement(std::string text, std::unique_ptr<Node> root);
  std::string text_;
  std::unique_ptr<Node> root_;
};

}  // namespace tarnwick
