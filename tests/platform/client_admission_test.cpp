// The admission check against real processes: signed and unsigned, setgid or not,
// alive, exited or exiting during the check, whose process ID was reused. The bus is
// emulated by reading the credentials it would report from /proc, with a process handle
// (ProcessFD, as dbus-daemon 1.16 and dbus-broker give) and without (dbus-daemon 1.14);
// tests/e2e covers the real bus.
#include "platform/client_admission.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "tests/support/client_process.h"
#include "tests/support/code_signing.h"
#include "tests/support/memory_log_sink.h"
#include "tests/support/setgid_dir.h"
#include "tests/support/spawn_at_pid.h"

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
constexpr const char* clientId = "org.example.AdmissionTestClient";
// The OU of the test PKI's client signers (wrongou's differs in its last letter).
constexpr const char* clientTeam = "K7XW4TPZ3H";

// The tests' own requirement: a signer chained to the anchors, the client identifier and
// the team in the leaf's OU.
std::optional<std::string> testRequirement(const platform::SignerFacts& signer) {
  if (!signer.anchored) return "not anchored: " + signer.anchorFailure;
  if (signer.identifier != clientId) return "the identifier is " + signer.identifier;
  for (const auto& [field, value] : signer.chain.front().fields) {
    if (field == "OU" && value == clientTeam) return std::nullopt;
  }
  return "the leaf's OU is not " + std::string(clientTeam);
}

constexpr uid_t nobody = 65534;

// Takes a capability out of this process's effective and permitted sets.
bool dropCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const auto bit = 1u << (capability % 32);
  data[capability / 32].effective &= ~bit;
  data[capability / 32].permitted &= ~bit;
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Every case runs twice: the bus gives a process handle (true) or only the process ID.
class ClientAdmissionTest : public ::testing::TestWithParam<bool> {
 protected:
  bool withHandle() const { return GetParam(); }
  platform::ClientCredentials credentialsOf(const Process& client) const { return client.credentials(withHandle()); }

  void SetUp() override {
    if (!work.unavailable().empty()) GTEST_SKIP() << work.unavailable();
    writeFile(work / "anchors.pem", readFile(pki() + "/ca.pem"), 0644);
  }

  std::string install(const std::string& name, const std::string& bytes, mode_t mode = 02755) {
    return codesign_test::installClient(work / name, bytes, clientGid, mode);
  }

  platform::ClientAdmission::Options options() {
    platform::ClientAdmission::Options o;
    o.anchorsPath = work / "anchors.pem";
    o.groupId = clientGid;
    o.anchorOwnerCheck = platform::TrustAnchors::OwnerCheck::none;
    o.requirement = testRequirement;
    return o;
  }

  bool admit(const platform::ClientCredentials& client, platform::ClientAdmission::Options o) {
    return platform::ClientAdmission(std::move(o)).admit(client);
  }
  bool admit(const platform::ClientCredentials& client) { return admit(client, options()); }

  // The refusals logged so far.
  std::vector<std::string> errors() { return log->errorMessages(); }
  std::string lastError() {
    const auto lines = errors();
    return lines.empty() ? "(none)" : lines.back();
  }

  testing::ScopedLogCapture log;
  SetgidDir work;
  const std::string sleepCode = readFile("/usr/bin/sleep");
};

TEST_P(ClientAdmissionTest, ASignedSetgidClientIsAdmitted) {
  Process client({install("client", signedBytes(sleepCode, clientId)), "30"});
  const auto credentials = credentialsOf(client);
  ASSERT_NE(std::find(credentials.groups.begin(), credentials.groups.end(), clientGid), credentials.groups.end())
      << "the setgid bit did not take effect";
  EXPECT_TRUE(admit(credentials)) << lastError();
  EXPECT_TRUE(errors().empty());
}

TEST_P(ClientAdmissionTest, RefusalsNameTheProcessTheExecutableAndTheReason) {
  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
    const char* reason;
  };
  std::string oneByte = signedBytes(sleepCode, clientId);
  oneByte[4000] ^= 1;
  const std::vector<Case> cases = {
      {"unsigned", sleepCode, 02755, "not signed"},
      {"one byte changed", oneByte, 02755, "hash does not match"},
      {"identifier off by one", signedBytes(sleepCode, "org.example.AdmissionTestClienu"), 02755,
       "does not satisfy the requirement: the identifier is org.example.AdmissionTestClienu"},
      {"OU off by one", signedBytes(sleepCode, clientId, "wrongou"), 02755,
       "does not satisfy the requirement: the leaf's OU is not K7XW4TPZ3H"},
      {"untrusted CA with the same names", signedBytes(sleepCode, clientId, "evil", "evilca"), 02755,
       "does not satisfy the requirement: not anchored"},
      {"signed but not setgid", signedBytes(sleepCode, clientId), 0755, "did not hold the group 54321"},
  };
  for (const auto& c : cases) {
    log->clear();
    const std::string path = install("client", c.bytes, c.mode);
    Process client({path, "30"});
    EXPECT_FALSE(admit(credentialsOf(client))) << c.name;
    const auto lines = errors();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const std::string& line = lines[0];
    EXPECT_NE(line.find("(pid " + std::to_string(client.pid()) + ", " + path + "): "), std::string::npos) << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << c.name << ": " << line;
  }
}

TEST_P(ClientAdmissionTest, ClientChosenTextCannotForgeLogLines) {
  const std::string path = install("client\nRefused client :1.9 (pid 1, x): forged", sleepCode);
  Process client({path, "30"});
  EXPECT_FALSE(admit(credentialsOf(client)));
  const auto lines = errors();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("client\\x0aRefused client :1.9"), std::string::npos) << lines[0];
}

TEST_P(ClientAdmissionTest, AnExitedProcessIsRefused) {
  Process client({install("client", signedBytes(sleepCode, clientId)), "30"});
  const auto credentials = credentialsOf(client);
  client.killAndReap();
  EXPECT_FALSE(admit(credentials));
  EXPECT_NE(lastError().find(withHandle() ? "the process that connected has exited" : "no longer exists"),
            std::string::npos)
      << lastError();
}

// The process that connected exits and a signed client starts under its process ID. With
// the bus's handle the check sees that the process that connected is gone; with the ID
// alone it judges the new process: the documented limit of a bus without ProcessFD.
TEST_P(ClientAdmissionTest, AProcessIdReusedByASignedClientIsJudgedByTheHandle) {
  const std::string signedClient = install("client", signedBytes(sleepCode, clientId));
  for (int attempt = 0; attempt < 20; ++attempt) {
    log->clear();
    Process connector({install("connector", sleepCode, 0755), "30"});
    auto credentials = credentialsOf(connector);
    credentials.groups.push_back(clientGid);  // as a setgid client would have held it
    const pid_t pid = connector.pid();
    connector.killAndReap();
    const pid_t impostor = testing::spawnAtPid(pid, {signedClient, "30"});
    if (impostor < 0 && (errno == EPERM || errno == ENOSYS)) GTEST_SKIP() << "clone3 with set_tid is not allowed here";
    if (impostor < 0) continue;  // another process took the ID first
    Process reused(impostor, signedClient);
    if (withHandle()) {
      EXPECT_FALSE(admit(credentials));
      EXPECT_NE(lastError().find("the process that connected has exited"), std::string::npos) << lastError();
    } else {
      EXPECT_TRUE(admit(credentials)) << lastError();
    }
    return;
  }
  FAIL() << "the process ID was taken by others 20 times";
}

// Out of descriptors, the check cannot look at the client at all: that is no verdict,
// so it is not reported as a refusal (the listener asks again at the next call). Left out
// of the sanitized build, whose own checks need descriptors.
#if defined(__has_feature)
#if __has_feature(undefined_behavior_sanitizer) || __has_feature(address_sanitizer)
#define TARNWICK_SANITIZED 1
#endif
#endif
#ifndef TARNWICK_SANITIZED
TEST_P(ClientAdmissionTest, RunningOutOfDescriptorsIsNoVerdict) {
  Process client({install("client", signedBytes(sleepCode, clientId)), "30"});
  const auto credentials = credentialsOf(client);
  platform::ClientAdmission check(options());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  const rlimit none{static_cast<rlim_t>(lowest), saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  bool threwPassingFailure = false;
  try {
    check.admit(credentials);
  } catch (const platform::SystemError& failure) {
    threwPassingFailure = failure.code() == EMFILE;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(threwPassingFailure);
  EXPECT_TRUE(errors().empty()) << lastError();
  EXPECT_TRUE(admit(credentials)) << lastError();
}
#endif

// The process ends after its executable was verified: its ID may now name another
// process, which must not inherit the verdict. Exited-but-unreaped and reaped alike.
TEST_P(ClientAdmissionTest, AProcessThatEndsDuringTheCheckIsRefused) {
  for (bool reap : {false, true}) {
    log->clear();
    Process client({install("client", signedBytes(sleepCode, clientId)), "30"});
    auto o = options();
    // The requirement is judged last before the liveness check: the process ends there.
    o.requirement = [&client, reap, requirement = o.requirement](const platform::SignerFacts& signer) {
      if (reap) {
        client.killAndReap();
      } else {
        client.kill();
        // Wait until it is a zombie.
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(client.pid()), &info, WEXITED | WNOWAIT);
      }
      return requirement(signer);
    };
    EXPECT_FALSE(admit(credentialsOf(client), o)) << "reap " << reap;
    EXPECT_NE(lastError().find("exited during the check"), std::string::npos) << lastError();
  }
}

// As installed, the daemon has no CAP_KILL and its clients run as other users: telling
// whether a client is still alive must not need the right to signal it.
TEST_P(ClientAdmissionTest, AnotherUsersClientIsAdmittedWithoutTheRightToSignalIt) {
  ASSERT_EQ(::chmod(work.path().c_str(), 0755), 0);
  Process client({install("client", signedBytes(sleepCode, clientId)), "30"}, nobody);
  const auto credentials = credentialsOf(client);
  const pid_t checker = ::fork();
  ASSERT_GE(checker, 0);
  if (checker == 0) {
    // The check runs as the unit leaves the daemon: root with CAP_KILL gone.
    if (!dropCapability(CAP_KILL)) ::_exit(2);
    const bool admitted = admit(credentials);
    if (!admitted) std::fprintf(stderr, "%s\n", lastError().c_str());
    ::_exit(admitted ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(checker, &status, 0), checker);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "could not drop CAP_KILL";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "refused (reason on standard error)";
}

TEST_P(ClientAdmissionTest, WithoutUsableAnchorsNobodyIsAdmitted) {
  Process client({install("client", signedBytes(sleepCode, clientId)), "30"});
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* reason;
  };
  for (const Case& c :
       {Case{"missing", nullptr, "No such file or directory"}, Case{"empty", "", "holds no certificate"},
        Case{"garbage", "garbage\n", "holds no certificate"}}) {
    log->clear();
    std::filesystem::remove(work / "anchors.pem");
    if (c.content) writeFile(work / "anchors.pem", c.content, 0644);
    EXPECT_FALSE(admit(credentialsOf(client))) << c.name;
    EXPECT_NE(lastError().find(c.reason), std::string::npos) << c.name << ": " << lastError();
    EXPECT_NE(lastError().find(work / "anchors.pem"), std::string::npos) << lastError();
  }
}

TEST_P(ClientAdmissionTest, AnAnchorFileOthersCanChangeAdmitsNobody) {
  Process client({install("client", signedBytes(sleepCode, clientId)), "30"});
  auto o = options();
  o.anchorOwnerCheck = platform::TrustAnchors::OwnerCheck::rootOwned;
  ASSERT_TRUE(admit(credentialsOf(client), o)) << lastError();
  ::chmod((work / "anchors.pem").c_str(), 0666);
  EXPECT_FALSE(admit(credentialsOf(client), o));
  EXPECT_NE(lastError().find("unsafe anchor file"), std::string::npos) << lastError();
}

TEST_P(ClientAdmissionTest, WithoutARequirementNobodyIsAdmitted) {
  Process client({install("client", signedBytes(sleepCode, clientId)), "30"});
  auto o = options();
  o.requirement = nullptr;
  EXPECT_FALSE(admit(credentialsOf(client), o));
  EXPECT_NE(lastError().find("no code-signing requirement is set"), std::string::npos) << lastError();
}

TEST_P(ClientAdmissionTest, MissingCredentialsOrGroupAdmitNobody) {
  Process client({install("client", signedBytes(sleepCode, clientId)), "30"});
  auto credentials = credentialsOf(client);
  credentials.pid.reset();
  credentials.process.reset();
  EXPECT_FALSE(admit(credentials));
  EXPECT_NE(lastError().find("did not report the client's process ID"), std::string::npos) << lastError();

  auto o = options();
  o.groupId.reset();
  o.groupName = "tarnwick-test-no-such-group";
  EXPECT_FALSE(admit(credentialsOf(client), o));
  EXPECT_NE(lastError().find("no client group: the group tarnwick-test-no-such-group does not exist"),
            std::string::npos)
      << lastError();
}

INSTANTIATE_TEST_SUITE_P(Credentials, ClientAdmissionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithProcessFD" : "WithoutProcessFD";
                         });

}  // namespace
}  // namespace tarnwick
