// Client admission end to end: the real TarnwickHelper in a sandbox on a private bus,
// and real clients (copies of busctl, signed, forged or tampered with) calling it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/code_signing.h"
#include "tests/support/private_bus.h"
#include "tests/support/product.h"
#include "tests/support/sandbox.h"
#include "tests/support/setgid_dir.h"

namespace tarnwick {
namespace {

using codesign_test::cmsSigned;
using codesign_test::directoryText;
using codesign_test::pki;
using codesign_test::readFile;
using codesign_test::sha256Hex;
using codesign_test::signedBytes;
using testing::BackgroundTool;
using testing::PrivateBus;
using testing::Sandbox;
using testing::SandboxOptions;
using testing::SetgidDir;
using testing::writeFile;

constexpr gid_t clientGid = 54321;  // "tarnwick-client" in the sandbox's /etc/group
constexpr const char* clientId = testing::clientIdentifier;
constexpr const char* service = testing::busName;

class AdmissionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for setgid clients and the daemon's sandbox";
    if (!work.unavailable().empty()) GTEST_SKIP() << work.unavailable();
    const std::string busDir = work / "bus";
    std::filesystem::create_directories(busDir);
    bus = std::make_unique<PrivateBus>(busDir, std::vector<std::string>{testing::packagedBusPolicy()});
    bus->start();

    std::filesystem::create_directories(work / "etc-tarnwick");
    ::chmod((work / "etc-tarnwick").c_str(), 0755);
    writeFile(work / "etc-tarnwick/code-signing-anchors.pem", readFile(pki() + "/ca.pem"), 0644);
    writeFile(work / "group", "root:x:0:\ntarnwick-client:x:" + std::to_string(clientGid) + ":\n", 0644);
    writeFile(work / "nsswitch.conf", "passwd: files\ngroup: files\n", 0644);
    std::filesystem::create_directories(work / "Library");
    std::filesystem::create_directories(work / "private/var/db/santa");
    writeFile(work / "private/var/db/santa/santa.log", "", 0644);

    SandboxOptions options;
    options.binds = {
        {TARNWICK_BIN_DIR, "/opt/tarnwick/bin", true},
        {busDir, busDir, false},
        {work / "etc-tarnwick", "/etc/tarnwick", true},
        {work / "group", "/etc/group", true},
        {work / "nsswitch.conf", "/etc/nsswitch.conf", true},
        {work / "Library", "/Library", false},
        {work / "private", "/private", false},
    };
    options.environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()};
    daemon = std::make_unique<Sandbox>(options, std::vector<std::string>{"/opt/tarnwick/bin/TarnwickHelper"});
    ASSERT_TRUE(testing::eventually([&] { return bus->hasOwner(service); }, std::chrono::seconds(60)))
        << "the daemon did not take its name on the bus";
  }

  void TearDown() override {
    if (daemon && HasFailure()) {
      for (const auto& line : daemon->stderrLines()) std::cerr << "daemon: " << line << "\n";
    }
    if (daemon) daemon->stop();
    if (bus) bus->stop();
  }

  std::string install(const std::string& name, const std::string& bytes, mode_t mode = 02755) {
    return codesign_test::installClient(work / name, bytes, clientGid, mode);
  }

  std::vector<std::string> callWith(const std::string& busctl) {
    // A setgid program ignores DBUS_SYSTEM_BUS_ADDRESS: the address goes on the command line.
    return {busctl,
            "--address=" + bus->address(),
            "call",
            service,
            testing::objectPath,
            testing::interfaceName,
            "IsSantaProfileInstalled"};
  }

  // The daemon's refusal line for the process, or empty when none came.
  std::string refusalOf(pid_t pid) {
    const std::string marker = "(pid " + std::to_string(pid) + ", ";
    const auto lines = daemon->waitForStderr(
        [&](const std::string& line) {
          return line.find("Refused client") != std::string::npos && line.find(marker) != std::string::npos;
        },
        1, std::chrono::seconds(30));
    return lines.empty() ? std::string() : lines[0];
  }

  SetgidDir work{"tarnwick-admission-e2e"};
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<Sandbox> daemon;
  const std::string busctl = readFile("/usr/bin/busctl");
};

TEST_F(AdmissionEndToEnd, OnlyASignedSetgidClientIsServed) {
  {
    BackgroundTool client(callWith(install("client", signedBytes(busctl, clientId))));
    const auto result = client.wait();
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.rfind("b ", 0), 0u) << result.output;
  }

  const std::string signature = signedBytes(busctl, clientId).substr(busctl.size());
  const std::string cms = signature.substr(0, signature.size() - platform::trailerSize);
  std::string byteChanged = busctl + signature;
  byteChanged[busctl.size() / 3] ^= 1;
  std::string identifierChanged = busctl + signature;
  identifierChanged[identifierChanged.find(clientId, busctl.size()) + 4] ^= 1;
  const std::string sleepCode = readFile("/usr/bin/sleep");
  const std::string noCodeSigning = cmsSigned(busctl, directoryText(clientId, busctl.size(), sha256Hex(busctl)),
                                              "-nodetach -md sha256 -signer noeku.pem -inkey noeku.key");

  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no signature", busctl, 02755, "not signed"},
      {"one byte of the executable changed", byteChanged, 02755, "hash does not match"},
      {"one byte of the signed identifier changed", identifierChanged, 02755, "CMS signature does not verify"},
      {"identifier off by one character", signedBytes(busctl, "com.brenmoor.Tarnwicj"), 02755,
       std::string("clause `identifier = \"") + clientId +
           R"("` fails: the signing identifier is "com.brenmoor.Tarnwicj")"},
      {"OU off by one character", signedBytes(busctl, clientId, "wrongou"), 02755,
       std::string("clause `certificate leaf[subject.OU] = \"") + testing::clientTeamIdentifier +
           R"("` fails: the leaf subject OU is "K7XW4TPZ3I")"},
      {"leaf from an untrusted CA with the same names", signedBytes(busctl, clientId, "evil", "evilca"), 02755,
       "clause `anchor apple generic` fails: the chain does not verify to the trust anchors"},
      {"leaf without codeSigning", noCodeSigning, 02755, "lacks the codeSigning extended key usage"},
      {"truncated trailer", (busctl + signature).substr(0, busctl.size() + signature.size() - 1), 02755, "not signed"},
      {"garbage trailer", busctl + cms + std::string(platform::trailerSize, '\x7f'), 02755, "not signed"},
      {"signature copied from another executable", busctl + signedBytes(sleepCode, clientId).substr(sleepCode.size()),
       02755, "does not match the executable"},
      {"signed copy that is not setgid", busctl + signature, 0755, "did not hold the group tarnwick-client"},
  };
  // Each case at a path of its own: the daemon logs the repeats of a refusal (the same user,
  // executable and reason) only as a count.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    BackgroundTool client(callWith(install("client-" + std::to_string(i), c.bytes, c.mode)));
    const pid_t pid = client.pid();
    const auto result = client.wait();
    EXPECT_NE(result.exitCode, 0) << c.name << ": " << result.output;
    EXPECT_NE(result.output.find("Access denied"), std::string::npos) << c.name << ": " << result.output;
    const std::string line = refusalOf(pid);
    EXPECT_NE(line.find(c.reason), std::string::npos) << c.name << ": " << line;
  }
}

// The way clients run in practice: an unprivileged user, who gets the client group
// only from the setgid bit of the signed client.
TEST_F(AdmissionEndToEnd, AnUnprivilegedUserIsServedOnlyThroughTheSetgidClient) {
  ::chmod(work.path().c_str(), 0755);
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto run = [&](const std::string& busctlPath) {
    std::vector<std::string> argv = asNobody;
    for (const auto& a : callWith(busctlPath)) argv.push_back(a);
    return BackgroundTool(argv);
  };
  {
    BackgroundTool client = run(install("client", signedBytes(busctl, clientId)));
    const auto result = client.wait();
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.rfind("b ", 0), 0u) << result.output;
  }
  {
    BackgroundTool client = run(install("plain", signedBytes(busctl, clientId), 0755));
    const pid_t pid = client.pid();
    EXPECT_NE(client.wait().exitCode, 0);
    EXPECT_NE(refusalOf(pid).find("did not hold the group tarnwick-client"), std::string::npos);
  }
}

// An unsigned program connects and sends its call, then becomes a signed client by
// execve, keeping its connection: the credentials recorded at connect time lack the group.
TEST_F(AdmissionEndToEnd, ExecAfterSendIsRefused) {
  const std::string signedSleep = install("signed-sleep", signedBytes(readFile("/usr/bin/sleep"), clientId));
  BackgroundTool attacker({BUS_ATTACK_CLIENT, "exec-after-send", bus->address(), signedSleep, "60"});
  const std::string line = refusalOf(attacker.pid());
  EXPECT_NE(line.find("did not hold the group tarnwick-client"), std::string::npos) << line;
  // By now the process runs the signed, setgid program: only the connect-time group told them apart.
  EXPECT_TRUE(testing::eventually([&] {
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/" + std::to_string(attacker.pid()) + "/exe", ignored) == signedSleep;
  }));
}

// Root may change the daemon's log level; that admits its connection to nothing else.
TEST_F(AdmissionEndToEnd, UsingTheLogControlAdmitsNothingElse) {
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_new(&raw), 0);
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> client(raw, sd_bus_flush_close_unref);
  ASSERT_GE(sd_bus_set_address(raw, bus->address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(raw, 1), 0);
  ASSERT_GE(sd_bus_start(raw), 0);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  EXPECT_GE(sd_bus_set_property(raw, service, "/org/freedesktop/LogControl1", "org.freedesktop.LogControl1", "LogLevel",
                                &error, "s", "info"),
            0)
      << error.message;
  sd_bus_error_free(&error);
  sd_bus_message* reply = nullptr;
  EXPECT_LT(sd_bus_call_method(raw, service, testing::objectPath, testing::interfaceName, "IsSantaProfileInstalled",
                               &error, &reply, ""),
            0);
  EXPECT_TRUE(sd_bus_error_has_name(&error, SD_BUS_ERROR_ACCESS_DENIED)) << error.name;
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  EXPECT_NE(refusalOf(::getpid()).find("did not hold the group tarnwick-client"), std::string::npos);
}

// The connecting process is gone (its ID free for reuse) when its connection, held by
// a child, makes the first call. A bus with process handles says so through the handle (and
// may no longer report the process ID); without one the process ID names no process.
TEST_F(AdmissionEndToEnd, AProcessIdWhoseProcessEndedIsRefused) {
  const std::string client = install("attack-client", signedBytes(readFile(BUS_ATTACK_CLIENT), clientId));
  BackgroundTool connector({client, "exit-after-send", bus->address()});
  EXPECT_EQ(connector.wait().exitCode, 0);
  const auto lines =
      daemon->waitForStderr([](const std::string& line) { return line.find("Refused client") != std::string::npos; }, 1,
                            std::chrono::seconds(30));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].find("no longer exists") != std::string::npos ||
              lines[0].find("the process that connected has exited") != std::string::npos)
      << lines[0];
}

// The connecting process exits and a signed, setgid client starts under its process ID
// before the connection's first call. A bus that hands out process handles (ProcessFD:
// dbus-daemon 1.16) lets the daemon see that the process that connected is gone; without
// one (dbus-daemon 1.14, Debian 12) the new process is judged and admitted: the documented
// limit, which only the group check (held at connect time) narrows.
TEST_F(AdmissionEndToEnd, AProcessIdReusedByASignedClientIsRefusedWhereTheBusGivesAProcessHandle) {
  const std::string connector = install("connector", signedBytes(readFile(BUS_ATTACK_CLIENT), clientId));
  const std::string impostor = install("impostor", signedBytes(readFile("/usr/bin/sleep"), clientId));
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto result =
        testing::runTool({BUS_ATTACK_CLIENT, "reuse-pid", bus->address(), "0", connector, impostor, "60"});
    if (result.exitCode == 3 && result.output.find("Operation not permitted") != std::string::npos)
      GTEST_SKIP() << "clone3 with set_tid is not allowed here: " << result.output;
    if (result.exitCode == 3) continue;  // another process took the ID first
    ASSERT_EQ(result.exitCode, 0) << result.output;
    ASSERT_NE(result.output.find("reused-pid "), std::string::npos) << result.output;
    if (result.output.find("bus-processfd yes") != std::string::npos) {
      EXPECT_NE(result.output.find("answer error org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
          << result.output;
      // The bus may no longer report the process ID of a process that has exited.
      const auto lines = daemon->waitForStderr(
          [](const std::string& line) {
            return line.find("Refused client") != std::string::npos &&
                   line.find("the process that connected has exited") != std::string::npos;
          },
          1, std::chrono::seconds(30));
      EXPECT_EQ(lines.size(), 1u);
    } else {
      EXPECT_NE(result.output.find("answer return"), std::string::npos) << result.output;
      std::cout << "the bus gives no ProcessFD: the reused process ID was admitted (the documented limit)\n";
    }
    return;
  }
  FAIL() << "the process ID was taken by others 5 times";
}

}  // namespace
}  // namespace tarnwick
