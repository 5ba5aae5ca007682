// tarnwick-codesign as a packager runs it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/code_signing.h"
#include "tests/support/private_bus.h"
#include "tests/support/product.h"

namespace tarnwick {
namespace {

using codesign_test::pki;
using codesign_test::readFile;
using codesign_test::TempDir;
using testing::runTool;
using testing::ToolResult;
using testing::writeFile;

const std::string tool = std::string(TARNWICK_BIN_DIR) + "/tarnwick-codesign";

// Each test starts with a fresh, unsigned copy of a real program, so none depends on what another
// has signed.
class CodesignTool : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(client, readFile("/usr/bin/true"), 0755); }

  // `signer` picks the key and the certificate together, by their common file name. The extra
  // options go in before the file, which stays the last argument.
  ToolResult sign(const std::string& file, const std::string& identifier = testing::clientIdentifier,
                  const std::string& signer = "leaf", std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {
        tool,           "sign",    "--key", pki() + "/" + signer + ".key", "--cert", pki() + "/" + signer + ".pem",
        "--identifier", identifier};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file);
    return runTool(argv);
  }
  // Without a --requirement among the extra options, the tool judges by the daemon's own. A second
  // --anchors comes after the default one and takes its place, which the tests below use.
  ToolResult verify(const std::string& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {tool, "verify", "--anchors", pki() + "/ca.pem"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file);
    return runTool(argv);
  }

  // Declared before `client`, whose path is built from it: members are initialised in the order of
  // declaration.
  TempDir work;
  const std::string client = work / "client";
};

TEST_F(CodesignTool, SignsInPlaceAndVerifiesAgainstTheDaemonsRequirement) {
  const std::string original = readFile(client);
  const auto signing = sign(client);
  ASSERT_EQ(signing.exitCode, 0) << signing.output;
  // The signature is added behind the code, so the original bytes must still be there unchanged as
  // the beginning of the file.
  EXPECT_EQ(readFile(client).substr(0, original.size()), original);
  EXPECT_EQ(runTool({client}).exitCode, 0) << "the signed program no longer runs";
  const auto result = verify(client);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output,
            client + ": valid signature of " + testing::clientIdentifier + ", satisfies the requirement\n");
}

TEST_F(CodesignTool, VerifyNamesTheClauseThatFails) {
  // The signature itself is valid and from the trusted CA. Only the organisational unit in the
  // certificate differs.
  ASSERT_EQ(sign(client, testing::clientIdentifier, "wrongou").exitCode, 0);
  auto result = verify(client);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.output, client + R"(: does not satisfy the requirement: clause `certificate leaf[subject.OU] = ")" +
                               std::string(testing::clientTeamIdentifier) +
                               R"("` fails: the leaf subject OU is "K7XW4TPZ3I")"
                               "\n");

  // The same file passes once the requirement names its actual unit, which shows that the refusal
  // above concerned the clause and not the signature.
  result = verify(client, {"--requirement", R"(anchor trusted and certificate leaf[subject.OU] = "K7XW4TPZ3I")"});
  EXPECT_EQ(result.exitCode, 0) << result.output;

  // The unit is still wrong here, but with another CA as the anchor the message names the anchor
  // clause.
  result = verify(client, {"--anchors", pki() + "/evilca.pem"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("clause `anchor apple generic` fails"), std::string::npos) << result.output;
}

// The exit codes of verify tell two failures apart: 1 means that the file was judged and refused,
// 2 that no judgement was possible because the requirement or the anchors could not be used.
TEST_F(CodesignTool, ReportsInvalidSignaturesAndBadInput) {
  auto result = verify(client);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.output, client + ": invalid signature: not signed: no signature trailer\n");

  // The text is 12 characters long, so offset 12 is its end, where the quoted value should begin.
  result = verify(client, {"--requirement", "identifier ="});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.output.find("does not parse, at offset 12: expected a quoted string"), std::string::npos)
      << result.output;

  result = verify(client, {"--anchors", work / "missing.pem"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.output.find("No such file or directory"), std::string::npos) << result.output;

  // This signer's certificate is not meant for code signing, and the tool must refuse at signing
  // time rather than leave it to the daemon.
  result = sign(client, testing::clientIdentifier, "noeku");
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.output.find("lacks the codeSigning"), std::string::npos) << result.output;
  result = sign(client, "bad identifier");
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.output.find("invalid identifier"), std::string::npos) << result.output;
  // Both attempts were to sign in place, so the file must still match the program it was copied
  // from.
  EXPECT_EQ(readFile(client), readFile("/usr/bin/true")) << "a failed signing changed the file";

  // A missing key or an unknown command is a usage error and gives 2 as well.
  EXPECT_EQ(runTool({tool, "sign", client}).exitCode, 2);
  EXPECT_EQ(runTool({tool, "frobnicate"}).exitCode, 2);
}

TEST_F(CodesignTool, ResigningNeedsForceAndReplacesTheSignature) {
  // The first signature bears a different identifier from the second, so the two can be told apart
  // at the end.
  ASSERT_EQ(sign(client, "com.brenmoor.Tarnwicj").exitCode, 0);
  const std::string once = readFile(client);
  auto result = sign(client);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("already signed; --force replaces the signature"), std::string::npos);
  // The refusal must leave the first signature byte for byte as it was.
  EXPECT_EQ(readFile(client), once);

  ASSERT_EQ(sign(client, testing::clientIdentifier, "leaf", {"--force"}).exitCode, 0);
  // One signature, directly after the original code.
  const std::string twice = readFile(client);
  // The trailer is the last trailerSize bytes of the file and says how long the code before the
  // signature is. Had the new signature been put behind the old one, codeSize would include the
  // old one and exceed the size of the plain program.
  const auto layout = platform::parseSignatureTrailer(twice.substr(twice.size() - platform::trailerSize), twice.size());
  EXPECT_EQ(layout.codeSize, readFile("/usr/bin/true").size()) << "the old signature was not replaced";
  // The first signature's identifier would not satisfy the requirement, so passing shows that the
  // new one counts.
  EXPECT_EQ(verify(client).exitCode, 0);
}

TEST_F(CodesignTool, OutputLeavesTheInputAlone) {
  const std::string output = work / "signed";
  ASSERT_EQ(sign(client, testing::clientIdentifier, "leaf", {"--output", output}).exitCode, 0);
  EXPECT_EQ(readFile(client), readFile("/usr/bin/true"));
  EXPECT_EQ(verify(output).exitCode, 0);
  // The output is a new file, so this also shows that it was made executable.
  EXPECT_EQ(runTool({output}).exitCode, 0);
}

}  // namespace
}  // namespace tarnwick
