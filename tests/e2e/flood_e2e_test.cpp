// Floods against the real TarnwickHelper in a sandbox on a private bus (the project's
// policy file), sent by bus-flooder as unprivileged users while a signed client calls:
// what the daemon holds stays bounded, flooders are refused or limited, and the signed
// client is served. Bounds are loose; bench/flood measures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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

using codesign_test::readFile;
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
// The bus accepts only users it can name: nobody floods, daemon (uid 1) probes.
constexpr const char* flooderUid = "65534";
constexpr const char* probeUid = "1";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif
// AddressSanitizer's shadow memory and allocator add their own share.
constexpr long allowanceKiB = sanitized ? 160 * 1024 : 0;

long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

class FloodEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for setgid clients, other users and the daemon's sandbox";
    if (!work.unavailable().empty()) GTEST_SKIP() << work.unavailable();
    ::chmod(work.path().c_str(), 0755);
    const std::string busDir = work / "bus";
    std::filesystem::create_directories(busDir);
    bus = std::make_unique<PrivateBus>(busDir, std::vector<std::string>{testing::packagedBusPolicy()});
    bus->start();

    std::filesystem::create_directories(work / "etc-tarnwick");
    ::chmod((work / "etc-tarnwick").c_str(), 0755);
    writeFile(work / "etc-tarnwick/code-signing-anchors.pem", readFile(codesign_test::pki() + "/ca.pem"), 0644);
    writeFile(work / "group", "root:x:0:\ntarnwick-client:x:" + std::to_string(clientGid) + ":\n", 0644);
    writeFile(work / "nsswitch.conf", "passwd: files\ngroup: files\n", 0644);
    // IsSantaProfileInstalled takes this long: calls after it wait on their connection.
    writeFile(work / "profiles", "#!/bin/sh\nsleep 30\necho none\n", 0755);
    std::filesystem::create_directories(work / "Library");
    std::filesystem::create_directories(work / "private/var/db/santa");
    writeFile(work / "private/var/db/santa/santa.log", "", 0644);

    const std::string flooder = readFile(BUS_FLOODER);
    signedClient = codesign_test::installClient(work / "signed", signedBytes(flooder, clientId), clientGid);
    unsignedClient = work / "unsigned";
    writeFile(unsignedClient, flooder, 0755);

    SandboxOptions options;
    options.tmpfs.push_back({"/usr/bin"});
    for (const char* tool : {"sh", "sleep"}) {
      options.binds.push_back({std::filesystem::canonical(std::string("/usr/bin/") + tool).string(),
                               std::string("/usr/bin/") + tool, true});
    }
    options.binds.insert(options.binds.end(), {
                                                  {work / "profiles", "/usr/bin/profiles", true},
                                                  {TARNWICK_BIN_DIR, "/opt/tarnwick/bin", true},
                                                  {busDir, busDir, false},
                                                  {work / "etc-tarnwick", "/etc/tarnwick", true},
                                                  {work / "group", "/etc/group", true},
                                                  {work / "nsswitch.conf", "/etc/nsswitch.conf", true},
                                                  {work / "Library", "/Library", false},
                                                  {work / "private", "/private", false},
                                              });
    options.environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus->address(),
                           "ASAN_OPTIONS=quarantine_size_mb=8:detect_leaks=0"};
    daemon = std::make_unique<Sandbox>(options, std::vector<std::string>{"/opt/tarnwick/bin/TarnwickHelper"});
    const auto named = [&] {
      return testing::runTool({"busctl", "--address=" + bus->address(), "status", service}).exitCode == 0;
    };
    ASSERT_TRUE(testing::eventually(named, std::chrono::seconds(60))) << "the daemon did not take its name on the bus";
    std::ofstream(("/proc/" + std::to_string(daemon->pid()) + "/clear_refs").c_str()) << "5";
  }

  void TearDown() override {
    if (daemon && HasFailure()) {
      const auto lines = daemon->stderrLines();
      for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
        std::cerr << "daemon: " << lines[i] << "\n";
    }
    if (daemon) {
      EXPECT_TRUE(daemon->running()) << "the daemon ended";
      daemon->stop();
    }
    if (bus) bus->stop();
  }

  std::vector<std::string> as(const char* uid, const std::string& program, std::vector<std::string> args) {
    std::vector<std::string> argv = {"setpriv", std::string("--reuid=") + uid, std::string("--regid=") + uid,
                                     "--clear-groups", program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::vector<std::string> flood(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), {"flood", bus->address()});
    return as(flooderUid, program, args);
  }
  // The signed client's answers, as the flooder's probe prints them ("true=3 ...").
  std::string probe(int count) {
    const auto result = testing::runTool(
        as(probeUid, signedClient,
           {"probe", bus->address(), "--count", std::to_string(count), "--interval", "300", "--timeout", "60000"}));
    lastProbe = result.output;
    const auto at = result.output.find("probe-answers ");
    return at == std::string::npos ? result.output
                                   : result.output.substr(at + 14, result.output.find('\n', at) - at - 14);
  }
  long peakKiB() { return statusKiB(daemon->pid(), "VmHWM"); }
  std::size_t linesWith(const std::string& text) {
    const auto lines = daemon->stderrLines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }

  std::string lastProbe;  // every answer with its message, for a failure's report
  SetgidDir work{"tarnwick-flood-e2e"};
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<Sandbox> daemon;
  std::string signedClient;
  std::string unsignedClient;
};

TEST_F(FloodEndToEnd, AnUnadmittedUsersFloodIsBoundedAndRefusedWhileASignedClientIsServed) {
  // Calls too large to be kept before a verdict, and calls that are kept and judged.
  BackgroundTool large(
      flood(unsignedClient, {"--connections", "16", "--calls", "2", "--size", "8000000", "--seconds", "3"}));
  BackgroundTool many(
      flood(unsignedClient, {"--connections", "64", "--calls", "2", "--size", "1000000", "--seconds", "3"}));
  EXPECT_EQ(probe(3), "true=3") << lastProbe;
  EXPECT_NE(large.wait().output.find("connections 16"), std::string::npos);
  EXPECT_NE(many.wait().output.find("connections 64"), std::string::npos);

  EXPECT_LT(peakKiB(), 64 * 1024 + allowanceKiB);
  // Each connection that had a call kept is judged once, and refused.
  const std::size_t refusals = linesWith("Refused client");
  EXPECT_GE(refusals, 1u);
  EXPECT_LE(refusals, 64u);
  if (!sanitized) {
    EXPECT_TRUE(testing::eventually([&] { return statusKiB(daemon->pid(), "VmRSS") < 32 * 1024; }))
        << "the memory of the flood stays: " << statusKiB(daemon->pid(), "VmRSS") << " KiB";
  }
}

TEST_F(FloodEndToEnd, ConnectionsThatNeverReadUpToTheBusLimitRefuseNoSignedClient) {
  BackgroundTool flooder(
      flood(unsignedClient, {"--connections", "300", "--calls", "0", "--size", "16", "--seconds", "6"}));
  const std::string answers = probe(3);
  const std::string flooded = flooder.wait().output;
  // The bus stops the user at its limit of connections.
  EXPECT_NE(flooded.find("connections 256"), std::string::npos) << flooded;
  EXPECT_NE(flooded.find("refused-connection"), std::string::npos) << flooded;
  // An overloaded bus may answer the daemon's questions too late (Timeout, call
  // again); the signed client is never refused.
  EXPECT_EQ(answers.find("AccessDenied"), std::string::npos) << answers;
  EXPECT_EQ(probe(1), "true=1") << lastProbe;
  EXPECT_LT(peakKiB(), 64 * 1024 + allowanceKiB);
}

TEST_F(FloodEndToEnd, AnAdmittedClientsQueueIsBoundedInBytes) {
  // One slow call, then 120 calls of 4 MB (480 MB) that expect no answer, queued behind it:
  // about 10 fit in the connection's 40 MiB, the rest are dropped on arrival.
  BackgroundTool flooder(flood(signedClient, {"--connections", "1", "--slow-first", "--calls", "121", "--size",
                                              "4000000", "--no-reply", "--seconds", "2"}));
  EXPECT_EQ(probe(2), "true=2") << lastProbe;
  EXPECT_NE(flooder.wait().output.find("calls 121"), std::string::npos);
  EXPECT_GE(linesWith("TarnwickService saveFileAccessPolicy fired"), 2u);
  EXPECT_LT(peakKiB(), 256 * 1024 + allowanceKiB);
}

}  // namespace
}  // namespace tarnwick
