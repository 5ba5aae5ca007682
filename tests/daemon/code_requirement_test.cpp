/*
 * Exercises the requirement language in memory, with no certificate files or processes. A
 * requirement text is parsed once and then evaluated against signer facts written by hand.
 * clientFacts() supplies a signer that meets the client requirement, and tests alter their own
 * copy of it to make a chosen clause fail. Texts that must parse go through parsed(), and texts
 * that must be rejected go through parseError().
 */
#include "daemon/code_requirement.h"
#include "daemon/product.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

using platform::CertificateSubject;
using platform::SignerFacts;

// The chain runs from the leaf at index 0 to the root at index 2. The OU is field 1 of the leaf
// and the only OU in the chain; tests below change or erase it by that index, so keep the order
// when adding fields.
SignerFacts clientFacts() {
  SignerFacts facts;
  facts.identifier = "com.brenmoor.Tarnwick";
  facts.anchored = true;
  facts.chain = {
      CertificateSubject{{{"CN", "Client"}, {"OU", "K7XW4TPZ3H"}, {"O", "Brenmoor"}, {"C", "US"}}},
      CertificateSubject{{{"CN", "Intermediate"}, {"O", "Brenmoor"}}},
      CertificateSubject{{{"CN", "Root CA"}, {"O", "Anchor Org"}, {"C", "US"}}},
  };
  return facts;
}

// Puts the offending text into the exception, so that a failure inside a table of cases shows
// which text was at fault.
CodeRequirement parsed(const std::string& text) {
  try {
    return CodeRequirement::parse(text);
  } catch (const CodeRequirementError& error) {
    throw std::runtime_error("does not parse: " + text + ": " + error.what());
  }
}

// Why the text does not parse; empty when it does.
std::string parseError(const std::string& text) {
  try {
    CodeRequirement::parse(text);
    return "";
  } catch (const CodeRequirementError& error) {
    return error.what();
  }
}

TEST(CodeRequirement, TheClientRequirementAdmitsOnlyAnExactSigner) {
  // Pins the length of the constant, so that an accidental edit which adds or drops a character is
  // noticed here.
  ASSERT_EQ(product::clientCodeSigningRequirement.size(), 109u);
  const auto requirement = parsed(std::string(product::clientCodeSigningRequirement));
  EXPECT_TRUE(requirement.evaluate(clientFacts()).satisfied);

  // Each change starts from an accepted signer and spoils one clause. Matching is exact, in case
  // and in trailing spaces too. A field that occurs twice does not match even when one of its
  // values is right, and an OU on another certificate does not stand in for the leaf's.
  struct Case {
    const char* name;
    void (*change)(SignerFacts&);
    // The failing comparison alone, without the "and" that joins it to its neighbours.
    const char* failedClause;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"identifier one character off", [](SignerFacts& f) { f.identifier = "com.brenmoor.Tarnwicj"; },
       R"(identifier = "com.brenmoor.Tarnwick")"},
      {"identifier with a suffix", [](SignerFacts& f) { f.identifier = "com.brenmoor.Tarnwick2"; },
       R"(identifier = "com.brenmoor.Tarnwick")"},
      {"identifier in other case", [](SignerFacts& f) { f.identifier = "com.brenmoor.tarnwick"; },
       R"(identifier = "com.brenmoor.Tarnwick")"},
      {"OU one character off", [](SignerFacts& f) { f.chain[0].fields[1].second = "K7XW4TPZ3I"; },
       R"(certificate leaf[subject.OU] = "K7XW4TPZ3H")"},
      {"OU with trailing space", [](SignerFacts& f) { f.chain[0].fields[1].second = "K7XW4TPZ3H "; },
       R"(certificate leaf[subject.OU] = "K7XW4TPZ3H")"},
      {"no OU", [](SignerFacts& f) { f.chain[0].fields.erase(f.chain[0].fields.begin() + 1); },
       R"(certificate leaf[subject.OU] = "K7XW4TPZ3H")"},
      {"two OUs, one matching", [](SignerFacts& f) { f.chain[0].fields.push_back({"OU", "OTHER"}); },
       R"(certificate leaf[subject.OU] = "K7XW4TPZ3H")"},
      {"OU only on the root", [](SignerFacts& f) {
         // Field 1 is the OU. Moving it from the leaf to the root keeps the value in the chain but
         // not where the clause looks.
         f.chain[0].fields.erase(f.chain[0].fields.begin() + 1);
         f.chain[2].fields.push_back({"OU", "K7XW4TPZ3H"});
       },
       R"(certificate leaf[subject.OU] = "K7XW4TPZ3H")"},
      {"chain not anchored", [](SignerFacts& f) {
         f.anchored = false;
         f.anchorFailure = "unable to get local issuer certificate";
         // Only the leaf is left, as for a chain that did not verify. The identifier and the OU
         // still match, so the anchor clause is the one to blame.
         f.chain.resize(1);
       },
       "anchor apple generic"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    SignerFacts facts = clientFacts();
    c.change(facts);
    const auto result = requirement.evaluate(facts);
    EXPECT_FALSE(result.satisfied) << c.name;
    EXPECT_EQ(result.failedClause, c.failedClause) << c.name;
  }
}

TEST(CodeRequirement, ExplainsTheFailingClauseAndWhatTheSignerHas) {
  const auto requirement = parsed(std::string(product::clientCodeSigningRequirement));
  SignerFacts facts = clientFacts();
  facts.identifier = "com.brenmoor.Tarnwicj";
  EXPECT_EQ(
      requirement.evaluate(facts).explanation(),
      R"(clause `identifier = "com.brenmoor.Tarnwick"` fails: the signing identifier is "com.brenmoor.Tarnwicj")");
  // For the anchor clause the explanation ends with the text of anchorFailure as it stands, where
  // the identifier clause quotes the value that was found.
  facts = clientFacts();
  facts.anchored = false;
  facts.anchorFailure = "certificate signature failure";
  facts.chain.resize(1);
  EXPECT_EQ(requirement.evaluate(facts).explanation(),
            "clause `anchor apple generic` fails: the chain does not verify to the trust anchors: "
            "certificate signature failure");
}

TEST(CodeRequirement, PrecedenceIsNotThenAndThenOr) {
  // identifier "a" is false for clientFacts; "com.brenmoor.Tarnwick" is true.
  const std::string T = R"(identifier = "com.brenmoor.Tarnwick")";
  const std::string F = R"(identifier = "a")";
  // The first two rows tell the groupings apart. If "or" bound tighter, "F and T or T" would be F
  // and (T or T), which is false, and "T or T and F" would be (T or T) and F, also false. In the
  // same way "! T or T" would be false if "!" covered the whole "or".
  struct Case {
    std::string text;
    bool expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {F + " and " + T + " or " + T, true},        // (F and T) or T
      {T + " or " + T + " and " + F, true},        // T or (T and F)
      {F + " or " + T + " and " + F, false},       // F or (T and F)
      {"(" + F + " or " + T + ") and " + F, false},
      {"(" + F + " or " + T + ") and " + T, true},
      {"! " + F + " and " + T, true},              // (!F) and T
      {"! " + T + " or " + T, true},               // (!T) or T
      {"!(" + T + " or " + F + ")", false},
      {"!!" + T, true},
      {"! ! ! " + T, false},
      {"((((" + T + "))))", true},
      {F + " or " + F + " or " + F + " or " + T, true},
      {T + " and " + T + " and " + T + " and " + F, false},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text).evaluate(clientFacts()).satisfied, c.expected) << c.text;
}

TEST(CodeRequirement, CertificateReferencesAndFields) {
  struct Case {
    const char* text;
    bool expected;
  };
  // Index 0 is the leaf and negative indexes count from the end, so with three certificates -1 is
  // index 2 and -2 is index 1. Indexes 3 and -4 fall outside the chain, which makes the clause
  // false and is not an error. The absent L field is not equal to an empty string either.
  const std::vector<Case> cases = {
      {R"(certificate leaf[subject.CN] = "Client")", true},
      {R"(certificate 0[subject.CN] = "Client")", true},
      {R"(certificate 1[subject.CN] = "Intermediate")", true},
      {R"(certificate 2[subject.CN] = "Root CA")", true},
      {R"(certificate 3[subject.CN] = "Root CA")", false},
      {R"(certificate root[subject.O] = "Anchor Org")", true},
      {R"(certificate anchor[subject.C] = "US")", true},
      {R"(certificate -1[subject.CN] = "Root CA")", true},
      {R"(certificate -2[subject.CN] = "Intermediate")", true},
      {R"(certificate -4[subject.CN] = "Client")", false},
      {R"(certificate leaf[subject.O] = "Brenmoor")", true},
      {R"(certificate leaf[subject.C] = "US")", true},
      {R"(certificate leaf[subject.L] = "")", false},
      {R"(certificate leaf[subject.CN] = "client")", false},
      {R"(anchor trusted)", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text).evaluate(clientFacts()).satisfied, c.expected) << c.text;
}

TEST(CodeRequirement, AnUnanchoredChainIsKnownOnlyByItsLeaf) {
  SignerFacts facts = clientFacts();
  facts.anchored = false;
  facts.chain.resize(1);
  EXPECT_TRUE(parsed(R"(certificate leaf[subject.CN] = "Client")").evaluate(facts).satisfied);
  // With the leaf alone, "root" must not fall back to the leaf.
  EXPECT_FALSE(parsed(R"(certificate root[subject.CN] = "Client")").evaluate(facts).satisfied);
  // In a chain of one, -1 would land on the leaf by plain counting; it has to be refused just like
  // "root".
  EXPECT_FALSE(parsed(R"(certificate -1[subject.CN] = "Client")").evaluate(facts).satisfied);
  EXPECT_FALSE(parsed("anchor apple generic").evaluate(facts).satisfied);
  // A failed anchor clause is an ordinary false value, so "!" turns it into true.
  EXPECT_TRUE(parsed("!anchor trusted").evaluate(facts).satisfied);
}

TEST(CodeRequirement, StringsAreExactAndEscaped) {
  SignerFacts facts = clientFacts();
  // The certificate value holds a bare quote and a bare backslash. The requirement writes them as
  // \" and \\, and these must be undone before the comparison.
  facts.chain[0].fields = {{"CN", R"(Quote " and \ backslash)"}};
  EXPECT_TRUE(parsed(R"(certificate leaf[subject.CN] = "Quote \" and \\ backslash")").evaluate(facts).satisfied);
  facts.identifier = "";
  // An identifier that is present but empty equals "", unlike a subject field that is absent.
  EXPECT_TRUE(parsed(R"(identifier = "")").evaluate(facts).satisfied);
  // A value the certificate could not decode never matches anything.
  facts.chain[0].fields = {{"CN", std::string(1, '\0')}};
  // The undecodable value is a single NUL byte here, which is not the empty string. No requirement
  // can spell it, because a text with a NUL in it does not parse.
  EXPECT_FALSE(parsed(R"(certificate leaf[subject.CN] = "")").evaluate(facts).satisfied);
}

TEST(CodeRequirement, MalformedTextDoesNotParse) {
  // Keywords are case-sensitive, and \n is not an accepted escape. The last three texts wrap a
  // valid "anchor trusted" in 5000 spaces, 100 parentheses or 100 negations, so it is the limits
  // on length and nesting that reject them; four parentheses and three negations parse in the
  // precedence test.
  const std::vector<std::string> texts = {
      "",
      "   ",
      "anchor",
      "anchor apple",
      "anchor apple generic and",
      "anchor apple generic or",
      "and anchor trusted",
      "anchor apple generic anchor trusted",
      "anchor apple generic && anchor trusted",
      "anchor apple generic AND anchor trusted",
      "Anchor apple generic",
      "anchor apple",
      "(anchor trusted",
      "anchor trusted)",
      "()",
      "!",
      R"(identifier "com.brenmoor.Tarnwick")",
      R"(identifier = com.brenmoor.Tarnwick)",
      R"(identifier = "com.brenmoor.Tarnwick)",
      R"(identifier = "bad \n escape")",
      R"(identifier == "x")",
      R"(certificate leaf[subject.XX] = "x")",
      R"(certificate leaf[subject.ou] = "x")",
      R"(certificate leaf[issuer.OU] = "x")",
      R"(certificate leaf[subject OU] = "x")",
      R"(certificate leaf subject.OU = "x")",
      R"(certificate middle[subject.OU] = "x")",
      R"(certificate 1000[subject.OU] = "x")",
      R"(certificate 12abc[subject.OU] = "x")",
      R"(certificate leaf[subject.OU] = "x" extra)",
      R"(certificate leaf[subject.OU])",
      R"(info[foo] = "x")",
      std::string("identifier = \"a\0b\"", 18),
      "anchor apple generic\x01",
      std::string(5000, ' ') + "anchor trusted",
      std::string(100, '(') + "anchor trusted" + std::string(100, ')'),
      std::string(100, '!') + "anchor trusted",
  };
  for (const auto& text : texts) {
    EXPECT_FALSE(parseError(text).empty()) << text;
  }
}

TEST(CodeRequirement, ErrorsSayWhere) {
  // Offsets count from zero: "anchor apple generic" takes 20 characters and " and " another 5, so
  // the misspelt word starts at 25.
  EXPECT_EQ(parseError(R"(anchor apple generic and identifer = "x")"), R"(at offset 25: unknown clause "identifer")");
}

TEST(CodeRequirement, WhitespaceAndLayoutDoNotMatter) {
  const auto requirement = parsed(
      "anchor\tapple\ngeneric  and identifier=\"com.brenmoor.Tarnwick\"and\r\n"
      "certificate leaf [ subject . OU ] = \"K7XW4TPZ3H\"");
  EXPECT_TRUE(requirement.evaluate(clientFacts()).satisfied);
  SignerFacts facts = clientFacts();
  // Refusing a wrong OU proves that the clause after the line break was really parsed and not
  // dropped.
  facts.chain[0].fields[1].second = "K7XW4TPZ3I";
  EXPECT_FALSE(requirement.evaluate(facts).satisfied);
}

}  // namespace
}  // namespace tarnwick
