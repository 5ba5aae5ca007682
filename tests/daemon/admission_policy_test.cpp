// The daemon's admission policy on real signed processes: its requirement decides, a refusal
// says which clause failed, and a requirement that does not parse admits nobody.
#include "daemon/admission_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/code_requirement.h"
#include "daemon/product.h"
#include "tests/support/client_process.h"
#include "tests/support/code_signing.h"
#include "tests/support/memory_log_sink.h"
#include "tests/support/product.h"
#include "tests/support/setgid_dir.h"

namespace tarnwick {
namespace {

using codesign_test::pki;
using codesign_test::readFile;
using codesign_test::signedBytes;
using testing::SetgidDir;
using testing::writeFile;
using Process = testing::ClientProcess;

// A group number that no account uses: tests do not touch the machine's /etc/group.
constexpr gid_t clientGid = 54321;
constexpr const char* clientId = testing::clientIdentifier;

// Each test gets its own directory, anchors file and captured log, so no client or error line
// carries over to the next one.
class AdmissionPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests may rely on the
    // directory.
    if (!work.unavailable().empty()) GTEST_SKIP() << work.unavailable();
    writeFile(work / "anchors.pem", readFile(pki() + "/ca.pem"), 0644);
  }

  // A signed client, running, installed setgid to the client group.
  std::string install(const std::string& bytes) {
    return codesign_test::installClient(work / "client", bytes, clientGid, 02755);
  }

  platform::ClientAdmission::Options options() {
    platform::ClientAdmission::Options o;
    o.anchorsPath = work / "anchors.pem";
    o.groupId = clientGid;
    // The anchors file belongs to whoever runs the tests, so its owner is not checked.
    o.anchorOwnerCheck = platform::TrustAnchors::OwnerCheck::none;
    return o;
  }

  std::string lastError() {
    // back() on an empty list is undefined, and the text also goes into failure messages for cases
    // that logged no error.
    const auto lines = log->errorMessages();
    return lines.empty() ? "(none)" : lines.back();
  }

  testing::ScopedLogCapture log;
  SetgidDir work;
  const std::string sleepCode = readFile("/usr/bin/sleep");
};

// Each refused client differs from the admitted one in a single respect, the last letter of its
// identifier, its OU or its CA, so only one clause can be to blame.
TEST_F(AdmissionPolicyTest, TheClientRequirementAdmitsItsSignerAndNamesTheClauseThatFails) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;  // empty: admitted
  };
  const std::vector<Case> cases = {
      {"the client's signer", signedBytes(sleepCode, clientId), ""},
      {"identifier off by one", signedBytes(sleepCode, "com.brenmoor.Tarnwicj"),
       std::string("clause `identifier = \"") + clientId + "\"` fails"},
      {"OU off by one", signedBytes(sleepCode, clientId, "wrongou"),
       std::string("clause `certificate leaf[subject.OU] = \"") + testing::clientTeamIdentifier + "\"` fails"},
      {"untrusted CA with the same names", signedBytes(sleepCode, clientId, "evil", "evilca"),
       "clause `anchor apple generic` fails"},
  };
  // One check serves all the cases, so an admitted client must not make it lenient towards those
  // that follow.
  const auto check = makeCodeSigningAdmissionCheck(product::clientCodeSigningRequirement, options());
  for (const auto& c : cases) {
    // Without this, lastError could return the refusal of an earlier case.
    log->clear();
    // The installed program is a signed copy of sleep, and the argument keeps it running for 30
    // seconds while its credentials are judged.
    Process client({install(c.bytes), "30"});
    const bool admitted = check->admit(client.credentials(true));
    if (c.reason.empty()) {
      EXPECT_TRUE(admitted) << c.name << ": " << lastError();
      continue;
    }
    EXPECT_FALSE(admitted) << c.name;
    EXPECT_NE(lastError().find("does not satisfy the requirement: " + c.reason), std::string::npos)
        << c.name << ": " << lastError();
  }
}

// The client is signed just as the admitted one above, so a refusal can only come from the
// requirement.
TEST_F(AdmissionPolicyTest, ARequirementThatDoesNotParseAdmitsNobody) {
  Process client({install(signedBytes(sleepCode, clientId)), "30"});
  // The identifier's closing quote is left out, which is what stops the requirement from parsing.
  auto check =
      makeCodeSigningAdmissionCheck(R"(anchor apple generic and identifier = "com.brenmoor.Tarnwick)", options());
  // The error is expected as soon as the check is made, before a client has asked, so that a
  // daemon that will refuse everybody says so at the start.
  const auto errors = log->errorMessages();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("No client will be admitted: the code-signing requirement does not parse"),
            std::string::npos)
      << errors[0];
  EXPECT_FALSE(check->admit(client.credentials(true)));
  EXPECT_NE(lastError().find("does not parse"), std::string::npos) << lastError();
}

}  // namespace
}  // namespace tarnwick
