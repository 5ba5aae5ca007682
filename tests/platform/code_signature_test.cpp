/*
 * Exercises the signing and checking of executables laid out as code, then a CMS signature, then a
 * fixed-size trailer that holds the CMS length. The trailer and the code directory text are parsed
 * on their own first; later tests build whole signed files, write them to a temporary directory
 * and verify them through a descriptor against a test CA. A refusal arrives as an exception whose
 * text gives the reason, while a good signature from an unknown CA comes back with anchored set to
 * false. The last tests load trust anchors and check who may own and change that file.
 */
#include "platform/code_signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "tests/support/code_signing.h"

namespace tarnwick::platform {
namespace {

using codesign_test::cmsSigned;
using codesign_test::directoryText;
using codesign_test::OpenFile;
using codesign_test::pki;
using codesign_test::readFile;
using codesign_test::sha256Hex;
using codesign_test::shell;
using codesign_test::signedBytes;
using codesign_test::TempDir;
using testing::writeFile;

constexpr const char* clientId = "com.brenmoor.Tarnwick";

// The openssl-only recipe of docs/code-signing.md, run as written.
void signWithDocumentedRecipe(const std::string& file, const std::string& identifier, const std::string& signer,
                              const std::string& chain) {
  const std::string doc = readFile(std::string(TARNWICK_SOURCE_DIR) + "/docs/code-signing.md");
  // The marker includes the opening fence, so the script starts right after it and runs to the
  // next fence. Separating the two in the document makes the search below fail.
  const std::string marker = "<!-- openssl-signing -->\n```sh\n";
  const auto begin = doc.find(marker);
  // ASSERT macros return from this function alone, which is why it returns void; the calling test
  // carries on after a failure here.
  ASSERT_NE(begin, std::string::npos);
  const auto end = doc.find("```", begin + marker.size());
  std::string script = doc.substr(begin + marker.size(), end - begin - marker.size());
  if (chain.empty()) {
    // Without an intermediate there is no file for this option to name, so it is cut out together
    // with its leading space. The text must match the document exactly: if it is absent, find
    // gives npos and erase throws std::out_of_range.
    const std::string certfile = " -certfile \"$CHAIN\"";
    script.erase(script.find(certfile), certfile.size());
  }
  TempDir work;
  writeFile(work / "sign.sh", script, 0644);
  // The recipe takes its inputs as environment variables set for this one sh process. With -e the
  // script stops at a failing command, so the failure reaches the exit status checked below.
  const std::string command = "FILE='" + file + "' ID='" + identifier + "' KEY='" + pki() + "/" + signer +
                              ".key' CERT='" + pki() + "/" + signer + ".pem' CHAIN='" +
                              (chain.empty() ? "" : pki() + "/" + chain + ".pem") + "' sh -e " + (work / "sign.sh");
  ASSERT_EQ(shell(command), 0);
}

// Read once and handed out by reference. It is a real program, which lets the recipe test run the
// signed file and expect exit status 0.
const std::string& sampleCode() {
  static const std::string code = readFile("/usr/bin/true");
  return code;
}

// Trusts ca.pem alone, so a leaf issued under evilca.pem must stay unanchored. OwnerCheck::none
// lets the PKI files belong to whoever runs the tests; the rootOwned rules have their own test at
// the end.
TrustAnchors testAnchors() { return TrustAnchors::load(pki() + "/ca.pem", TrustAnchors::OwnerCheck::none); }

// The verifier works on a descriptor, so the bytes go through a real file. The OpenFile is
// declared after the directory and is therefore destroyed before it. A refusal throws
// CodeSignatureError, but an unknown issuer does not: callers must look at signer.anchored.
VerifiedSignature verifyBytes(const std::string& bytes) {
  TempDir work;
  writeFile(work / "exe", bytes, 0755);
  OpenFile file(work / "exe");
  return verifyCodeSignature(file.fd(), testAnchors());
}

// Gives the refusal's text, or a marker that matches none of the expected reasons, so an accepted
// file fails the caller's search with a readable message. Other exception types pass through and
// fail the test. An unanchored signature counts as accepted here.
std::string rejection(const std::string& bytes) {
  try {
    verifyBytes(bytes);
  } catch (const CodeSignatureError& failure) {
    return failure.what();
  }
  return "(accepted)";
}

// Returns the first field of that name; a missing one gives a visible placeholder instead of an
// exception, so the comparison prints what went wrong.
std::string fieldOf(const CertificateSubject& subject, const std::string& name) {
  for (const auto& [field, value] : subject.fields)
    if (field == name) return value;
  return "(none)";
}

TEST(SignatureTrailer, ParsesOnlyAWellFormedTrailer) {
  const std::string good = makeSignatureTrailer(100);
  ASSERT_EQ(good.size(), trailerSize);
  const auto layout = parseSignatureTrailer(good, 1000);
  EXPECT_EQ(layout.cmsSize, 100u);
  // The code is whatever remains in front of the signature and trailer. The next check takes the
  // smallest file that can hold both, which leaves no code at all and still parses.
  EXPECT_EQ(layout.codeSize, 1000 - 100 - trailerSize);
  EXPECT_EQ(parseSignatureTrailer(makeSignatureTrailer(100), 100 + trailerSize).codeSize, 0u);

  // Each variant changes a single byte. The length is stored big-endian in front, so 100 reads 00
  // 00 00 64 and setting the first byte to 1 makes it 0x01000064.
  std::string badMagic = good;
  badMagic.back() = '\r';
  std::string bigEndian = good;
  bigEndian[0] = 1;  // 16 MiB + 100
  struct Case {
    std::string tail;
    std::uint64_t fileSize;
    const char* reason;
  };
  // The rows of 1 GiB leave room for the claimed length, so the limit on signatures must refuse
  // them, not the file size. In the last row the file is one byte too short for 100 bytes of
  // signature plus the trailer. A tail shorter than a trailer counts as unsigned.
  const std::vector<Case> cases = {
      {"", 0, "not signed"},
      {good.substr(1), trailerSize - 1, "not signed"},
      {badMagic, 1000, "not signed"},
      {std::string(trailerSize, '\0'), 1000, "not signed"},
      {makeSignatureTrailer(0), 1000, "length is zero"},
      {bigEndian, 1u << 30, "exceeds the limit"},
      {makeSignatureTrailer(maxSignatureSize + 1), 1u << 30, "exceeds the limit"},
      {makeSignatureTrailer(100), 100 + trailerSize - 1, "exceeds the file"},
  };
  for (const auto& c : cases) {
    try {
      parseSignatureTrailer(c.tail, c.fileSize);
      ADD_FAILURE() << "accepted: " << c.reason;
    } catch (const CodeSignatureError& failure) {
      EXPECT_NE(std::string(failure.what()).find(c.reason), std::string::npos) << failure.what();
    }
  }
}

TEST(CodeDirectory, ParsesTheExactFormAndNothingElse) {
  // 64 hex digits for 32 bytes; each pair "aa" decodes to 0xaa.
  const std::string hash(64, 'a');
  const std::string good = directoryText(clientId, 1234, hash);
  const CodeDirectory directory = parseCodeDirectory(good);
  EXPECT_EQ(directory.identifier, clientId);
  EXPECT_EQ(directory.codeSize, 1234u);
  EXPECT_EQ(directory.sha256[0], 0xaa);
  // Formatting the parsed value restores the same bytes, so a directory has one spelling. Refusing
  // size=01, size=+1 and upper-case hex below keeps it that way.
  EXPECT_EQ(formatCodeDirectory(directory), good);
  EXPECT_EQ(parseCodeDirectory(directoryText("a", 0, hash)).codeSize, 0u);
  // The upper bounds that still parse: an identifier of 255 characters and a size of 2^64 - 1. The
  // list below has the neighbours just beyond, 256 characters and 2^64.
  EXPECT_EQ(parseCodeDirectory(directoryText(std::string(255, 'x'), 18446744073709551615u, hash)).codeSize,
            18446744073709551615u);

  // substr(26) drops the 26 characters of the v1 header but keeps its newline, so that row differs
  // in the version alone. The last row gives its length because a C string would end at the
  // embedded NUL: 27 bytes of header line, 12 of identifier, the NUL and a newline, 7 for the size
  // line and 7 for "sha256=" make 55.
  const std::vector<std::string> bad = {
      "",
      good.substr(0, good.size() - 1),
      good + "\n",
      good + "extra=1\n",
      " " + good,
      "tarnwick-code-directory-v2" + good.substr(26),
      "tarnwick-code-directory-v1 \nidentifier=x\nsize=1\nsha256=" + hash + "\n",
      "tarnwick-code-directory-v1\r\nidentifier=x\r\nsize=1\r\nsha256=" + hash + "\r\n",
      "tarnwick-code-directory-v1\nsize=1\nidentifier=x\nsha256=" + hash + "\n",
      "tarnwick-code-directory-v1\nidentifier=x\nidentifier=x\nsize=1\nsha256=" + hash + "\n",
      directoryText("", 1, hash),
      directoryText(std::string(256, 'x'), 1, hash),
      directoryText("com.brenmoor.Tarnwick ", 1, hash),
      directoryText("com/brenmoor", 1, hash),
      directoryText("com.brenmoor.Tarnwick\xc3\xa9", 1, hash),
      "tarnwick-code-directory-v1\nidentifier=x\nsize=01\nsha256=" + hash + "\n",
      "tarnwick-code-directory-v1\nidentifier=x\nsize=+1\nsha256=" + hash + "\n",
      "tarnwick-code-directory-v1\nidentifier=x\nsize=-1\nsha256=" + hash + "\n",
      "tarnwick-code-directory-v1\nidentifier=x\nsize=\nsha256=" + hash + "\n",
      "tarnwick-code-directory-v1\nidentifier=x\nsize=1 \nsha256=" + hash + "\n",
      "tarnwick-code-directory-v1\nidentifier=x\nsize=18446744073709551616\nsha256=" + hash + "\n",
      "tarnwick-code-directory-v1\nidentifier=x\nsize=99999999999999999999\nsha256=" + hash + "\n",
      directoryText("x", 1, std::string(63, 'a')),
      directoryText("x", 1, std::string(65, 'a')),
      directoryText("x", 1, std::string(64, 'A')),
      directoryText("x", 1, std::string(63, 'a') + "g"),
      std::string("tarnwick-code-directory-v1\nidentifier=x\0\nsize=1\nsha256=", 55) + hash + "\n",
  };
  for (const auto& text : bad) EXPECT_THROW(parseCodeDirectory(text), CodeSignatureError) << text;
}

TEST(CodeSignature, AValidSignatureYieldsTheSignerFacts) {
  const auto result = verifyBytes(signedBytes(sampleCode(), clientId));
  EXPECT_EQ(result.signer.identifier, clientId);
  EXPECT_EQ(result.directory.codeSize, sampleCode().size());
  ASSERT_TRUE(result.signer.anchored) << result.signer.anchorFailure;
  // The signer comes first and its issuers follow up to the root, so two entries mean a leaf
  // issued directly by the root.
  ASSERT_EQ(result.signer.chain.size(), 2u);
  EXPECT_EQ(fieldOf(result.signer.chain[0], "OU"), "K7XW4TPZ3H");
  EXPECT_EQ(fieldOf(result.signer.chain[0], "CN"), "Tarnwick Test Client");
  EXPECT_EQ(fieldOf(result.signer.chain[0], "C"), "US");
  EXPECT_EQ(fieldOf(result.signer.chain[1], "CN"), "Tarnwick Test Root CA");
}

TEST(CodeSignature, IntermediatesTravelInTheSignature) {
  const auto withChain = verifyBytes(signedBytes(sampleCode(), clientId, "chained", "inter"));
  ASSERT_TRUE(withChain.signer.anchored) << withChain.signer.anchorFailure;
  ASSERT_EQ(withChain.signer.chain.size(), 3u);
  EXPECT_EQ(fieldOf(withChain.signer.chain[1], "CN"), "Tarnwick Test Intermediate CA");

  // The same signer without its intermediate. The signature still verifies and nothing is thrown;
  // the gap shows as anchored being false with a reason, and the chain ends at the leaf.
  const auto without = verifyBytes(signedBytes(sampleCode(), clientId, "chained"));
  EXPECT_FALSE(without.signer.anchored);
  EXPECT_EQ(without.signer.chain.size(), 1u);
  EXPECT_FALSE(without.signer.anchorFailure.empty());
}

TEST(CodeSignature, ALeafFromAnUntrustedCaWithTheSameNamesIsNotAnchored) {
  // Shipping the issuing CA inside the signature earns it no trust: the result is unanchored and
  // the reported chain holds just the signer.
  const auto result = verifyBytes(signedBytes(sampleCode(), clientId, "evil", "evilca"));
  EXPECT_FALSE(result.signer.anchored);
  ASSERT_EQ(result.signer.chain.size(), 1u);
  // This leaf carries the same OU as the genuine one, so subject fields prove nothing unless
  // anchored is true.
  EXPECT_EQ(fieldOf(result.signer.chain[0], "OU"), "K7XW4TPZ3H");
  EXPECT_FALSE(verifyBytes(signedBytes(sampleCode(), clientId, "evil")).signer.anchored);
}

TEST(CodeSignature, TamperedFilesAreRejected) {
  const std::string& code = sampleCode();
  const std::string good = signedBytes(code, clientId);
  // Everything after the code, CMS and trailer together. The rows below recombine these pieces so
  // that each breaks one relation between them.
  const std::string signature = good.substr(code.size());
  const std::string trailer = good.substr(good.size() - trailerSize);
  const std::string cms = signature.substr(0, signature.size() - trailerSize);

  auto flip = [](std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    return bytes;
  };
  // The attached content sits readable inside the CMS. The search starts behind the code so that a
  // match there cannot be taken by mistake. The identifier has 21 characters, so offset 20 below
  // is its last: 'k' becomes 'j', still a well-formed name, and the CMS check has to catch it.
  const std::size_t idAt = good.find(clientId, code.size());
  ASSERT_NE(idAt, std::string::npos);
  const std::string otherCode = readFile("/usr/bin/env");  // another size
  std::string sameSizeCode = code;
  sameSizeCode[sameSizeCode.size() / 2] ^= 0x55;

  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // A changed length of code is reported as a size mismatch, changed bytes of equal length as a
  // hash mismatch. A CMS length one too long pulls in the last byte of the code, and one too short
  // loses the first byte of the CMS. "ab" offers 2 bytes where the trailer claims 3. A second
  // signature makes the first one part of the code, so the size no longer fits.
  const std::vector<Case> cases = {
      {"unsigned", code, "not signed"},
      {"empty file", "", "not signed"},
      {"one byte of the executable changed", flip(good, 1000), "hash does not match"},
      {"last byte of the executable changed", flip(good, code.size() - 1), "hash does not match"},
      {"one byte of the signed identifier changed", flip(good, idAt + 20), "CMS signature does not verify"},
      {"byte appended to the executable", code + "x" + signature, "size"},
      {"byte removed from the executable", code.substr(1) + signature, "size"},
      {"signature copied from another executable", otherCode + signature, "size"},
      {"signature copied onto code of the same size", sameSizeCode + signature, "hash does not match"},
      {"trailer truncated", good.substr(0, good.size() - 1), "not signed"},
      {"trailer garbage", code + cms + std::string(trailerSize, 'G'), "not signed"},
      {"length one too long", code + cms + makeSignatureTrailer(static_cast<std::uint32_t>(cms.size() + 1)),
       "malformed signature"},
      {"length one too short", code + cms + makeSignatureTrailer(static_cast<std::uint32_t>(cms.size() - 1)),
       "malformed signature"},
      {"byte between CMS and trailer",
       code + cms + "x" + makeSignatureTrailer(static_cast<std::uint32_t>(cms.size() + 1)), "bytes between"},
      {"length beyond the file", "ab" + makeSignatureTrailer(3), "exceeds the file"},
      {"CMS garbage", code + std::string(cms.size(), 'A') + trailer, "not a CMS"},
      {"signature twice", good + signature, "size"},
  };
  for (const auto& c : cases) {
    const std::string reason = rejection(c.bytes);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
  }
}

TEST(CodeSignature, TheLeafMustCarryCodeSigning) {
  // Made with openssl itself: the library refuses to sign with such a certificate.
  for (const char* signer : {"noeku", "noext"}) {
    // The content states the true size and hash, which leaves the certificate as the thing to
    // refuse.
    const std::string bytes =
        cmsSigned(sampleCode(), directoryText(clientId, sampleCode().size(), sha256Hex(sampleCode())),
                  std::string("-nodetach -md sha256 -signer ") + signer + ".pem -inkey " + signer + ".key");
    EXPECT_NE(rejection(bytes).find("lacks the codeSigning"), std::string::npos) << signer;
  }
  EXPECT_THROW(signedBytes(sampleCode(), clientId, "noeku"), CodeSignatureError);
}

TEST(CodeSignature, CmsShapeIsStrict) {
  // Correct for the sample code, so a refusal below comes from the shape of the CMS and not from
  // the content.
  const std::string content = directoryText(clientId, sampleCode().size(), sha256Hex(sampleCode()));
  struct Case {
    const char* name;
    std::string args;
    const char* reason;
  };
  // Without -nodetach openssl leaves the content out of the CMS. With -nocerts the signature names
  // a signer whose certificate is not included, so there is no key to verify it with.
  const std::vector<Case> cases = {
      {"two signers", "-nodetach -md sha256 -signer leaf.pem -inkey leaf.key -signer wrongou.pem -inkey wrongou.key",
       "exactly one signer"},
      {"detached content", "-md sha256 -signer leaf.pem -inkey leaf.key", "not attached"},
      {"SHA-1 digest", "-nodetach -md sha1 -signer leaf.pem -inkey leaf.key", "digest"},
      {"signer certificate left out", "-nodetach -nocerts -md sha256 -signer leaf.pem -inkey leaf.key",
       "does not verify"},
  };
  for (const auto& c : cases) {
    const std::string reason = rejection(cmsSigned(sampleCode(), content, c.args));
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
  }
  // The same command line with one signer, attached, SHA-256 is accepted.
  EXPECT_NO_THROW(
      verifyBytes(cmsSigned(sampleCode(), content, "-nodetach -md sha256 -signer leaf.pem -inkey leaf.key")));
  // A signed code directory that does not parse.
  EXPECT_NE(rejection(cmsSigned(sampleCode(), content + "x", "-nodetach -md sha256 -signer leaf.pem -inkey leaf.key"))
                .find("malformed code directory"),
            std::string::npos);
}

TEST(CodeSignature, TheDocumentedOpensslRecipeIsAccepted) {
  TempDir work;
  for (const char* chain : {"", "inter"}) {
    const std::string file = work / "client";
    // Written afresh in each round; otherwise the second round would sign the first one's output,
    // signature included.
    writeFile(file, sampleCode(), 0755);
    // A directly issued leaf goes without a chain file, while the chained signer needs its
    // intermediate to be anchored.
    signWithDocumentedRecipe(file, clientId, *chain ? "chained" : "leaf", chain);
    const auto result = verifyBytes(readFile(file));
    EXPECT_TRUE(result.signer.anchored) << chain << result.signer.anchorFailure;
    EXPECT_EQ(result.signer.identifier, clientId);
    EXPECT_EQ(result.directory.codeSize, sampleCode().size());
    // The recipe leaves nothing else behind and the program still runs.
    EXPECT_EQ(shell(file), 0);
    EXPECT_FALSE(std::filesystem::exists(file + ".cms"));
  }
}

TEST(TrustAnchors, LoadsCertificatesOnly) {
  TempDir work;
  EXPECT_EQ(TrustAnchors::load(pki() + "/ca.pem", TrustAnchors::OwnerCheck::none).size(), 1u);
  writeFile(work / "two.pem", readFile(pki() + "/ca.pem") + readFile(pki() + "/evilca.pem"), 0644);
  EXPECT_EQ(TrustAnchors::load(work / "two.pem", TrustAnchors::OwnerCheck::none).size(), 2u);

  // A file that cannot be opened is a SystemError; one that opens with unusable content is a
  // CodeSignatureError, as the rows below show. A good certificate does not make up for a key
  // beside it.
  EXPECT_THROW(TrustAnchors::load(work / "missing.pem", TrustAnchors::OwnerCheck::none), SystemError);
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"text", "not a certificate\n"},
      {"a private key", readFile(pki() + "/ca.key")},
      {"a certificate and a key", readFile(pki() + "/ca.pem") + readFile(pki() + "/ca.key")},
      {"a broken certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
  };
  for (const auto& c : cases) {
    writeFile(work / "anchors.pem", c.content, 0644);
    EXPECT_THROW(TrustAnchors::load(work / "anchors.pem", TrustAnchors::OwnerCheck::none), CodeSignatureError)
        << c.name;
  }
}

TEST(TrustAnchors, TheProductionFileMustBeChangeableByRootAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files";
  TempDir work;
  const std::string anchors = work / "anchors.pem";
  writeFile(anchors, readFile(pki() + "/ca.pem"), 0644);
  // The starting point must load, so that each refusal below can be put down to the one property
  // changed before it. That is also why mode and owner are put back between steps.
  EXPECT_EQ(TrustAnchors::load(anchors, TrustAnchors::OwnerCheck::rootOwned).size(), 1u);

  // Any std::exception counts as a refusal; a load that returns is the failure.
  auto expectUnsafe = [&](const char* name, const std::string& path) {
    try {
      TrustAnchors::load(path, TrustAnchors::OwnerCheck::rootOwned);
      ADD_FAILURE() << name << ": accepted";
    } catch (const std::exception& failure) {
      SUCCEED() << failure.what();
    }
  };
  ::chmod(anchors.c_str(), 0664);
  expectUnsafe("group-writable", anchors);
  ::chmod(anchors.c_str(), 0646);
  expectUnsafe("world-writable", anchors);
  ::chmod(anchors.c_str(), 0644);
  ASSERT_EQ(::chown(anchors.c_str(), 1234, 0), 0);
  expectUnsafe("owned by another user", anchors);
  ASSERT_EQ(::chown(anchors.c_str(), 0, 0), 0);

  ::chmod(work.path().c_str(), 0777);
  // The file itself is in order again, but in such a directory any user could rename it away and
  // put another in its place.
  expectUnsafe("in a world-writable directory", anchors);
  ::chmod(work.path().c_str(), 01777);
  // With the sticky bit, other users cannot remove or rename a file they do not own, so the same
  // open directory is accepted.
  EXPECT_EQ(TrustAnchors::load(anchors, TrustAnchors::OwnerCheck::rootOwned).size(), 1u);
  ::chmod(work.path().c_str(), 0700);

  // The link leads to the file that has just loaded, so the link itself is what must be refused.
  ASSERT_EQ(::symlink(anchors.c_str(), (work / "link.pem").c_str()), 0);
  expectUnsafe("a symbolic link", work / "link.pem");
  expectUnsafe("a relative path", "anchors.pem");
}

}  // namespace
}  // namespace tarnwick::platform
