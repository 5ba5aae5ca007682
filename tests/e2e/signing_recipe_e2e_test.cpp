// The administrator's way to an admitted client, end to end: the signing recipe of
// docs/code-signing.md, run line by line as written, makes a PKI, trusts its root, signs and
// installs the example client; the real TarnwickHelper (in a sandbox, on a private bus) then
// serves both of its methods.
//
// The recipe runs as root in a mount namespace of its own where /etc and /usr are overlays
// (its writes land in the test's directory, never in the machine's) holding what the package
// installs: tarnwick-codesign, the example client, /etc/tarnwick and the client group. The
// system bus socket there is the private bus's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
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
using testing::PrivateBus;
using testing::Sandbox;
using testing::SandboxOptions;
using testing::SetgidDir;
using testing::ToolResult;
using testing::writeFile;

constexpr gid_t clientGid = 54321;

// The shell block that follows `marker` in a Markdown file.
std::string shellBlockAfter(const std::string& markdown, const std::string& marker) {
  const auto at = markdown.find(marker);
  if (at == std::string::npos) return {};
  const auto open = markdown.find("```sh\n", at);
  if (open == std::string::npos) return {};
  const auto start = open + 6;
  const auto close = markdown.find("\n```", start);
  return close == std::string::npos ? std::string() : markdown.substr(start, close + 1 - start);
}

class SigningRecipe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces and setgid clients";
    if (!work.unavailable().empty()) GTEST_SKIP() << work.unavailable();
    // The client runs as nobody: it must reach its own file and the bus socket.
    ::chmod(work.path().c_str(), 0755);
    for (const char* dir :
         {"bus", "etc/upper/tarnwick", "etc/work", "usr/upper/bin", "usr/upper/libexec/tarnwick-helper", "usr/work",
          "admin", "Library", "private/var/db/santa"}) {
      std::filesystem::create_directories(work / dir);
    }
    ::chmod((work / "etc/upper/tarnwick").c_str(), 0755);
    ::chmod((work / "admin").c_str(), 0700);
    // What installing the package puts in place: the programs, /etc/tarnwick (above) and the group.
    writeFile(work / "usr/upper/bin/tarnwick-codesign", readFile(TARNWICK_BIN_DIR "/tarnwick-codesign"), 0755);
    writeFile(work / "usr/upper/libexec/tarnwick-helper/tarnwick-example-client",
              readFile(TARNWICK_BIN_DIR "/tarnwick-example-client"), 0755);
    writeFile(work / "etc/upper/group",
              readFile("/etc/group") + "tarnwick-client:x:" + std::to_string(clientGid) + ":\n", 0644);
    writeFile(work / "nsswitch.conf", "passwd: files\ngroup: files\n", 0644);
    writeFile(work / "private/var/db/santa/santa.log", "", 0644);

    bus = std::make_unique<PrivateBus>(work / "bus", std::vector<std::string>{testing::packagedBusPolicy()});
    bus->start();

    SandboxOptions options;
    options.binds = {
        {TARNWICK_BIN_DIR, "/opt/tarnwick/bin", true},
        {work / "bus", work / "bus", false},
        {work / "etc/upper/tarnwick", "/etc/tarnwick", true},
        {work / "etc/upper/group", "/etc/group", true},
        {work / "nsswitch.conf", "/etc/nsswitch.conf", true},
        {work / "Library", "/Library", false},
        {work / "private", "/private", false},
    };
    options.environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()};
    daemon = std::make_unique<Sandbox>(options, std::vector<std::string>{testing::daemonInSandbox});
    ASSERT_TRUE(testing::eventually([&] { return bus->hasOwner(testing::busName); }, std::chrono::seconds(60)))
        << "the daemon did not take its name on the bus";
  }

  void TearDown() override {
    if (daemon && HasFailure()) {
      for (const auto& line : daemon->stderrLines()) std::cerr << "daemon: " << line << "\n";
    }
    if (daemon) daemon->stop();
    if (bus) bus->stop();
  }

  // Runs `script` with bash as root in the administrator's view of the machine, from the
  // directory admin/.
  ToolResult asAdministrator(const std::string& script) {
    const std::string& w = work.path();
    const std::string setup =
        "set -e\n"
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
        w + "/etc/upper,workdir=" + w +
        "/etc/work /etc\n"
        "mount -t overlay overlay -o lowerdir=/usr,upperdir=" +
        w + "/usr/upper,workdir=" + w +
        "/usr/work /usr\n"
        "mount -t tmpfs -o mode=0755 tmpfs /run\n"
        "mkdir /run/dbus\n"
        "mount --bind " +
        w +
        "/bus /run/dbus\n"
        "cd " +
        w +
        "/admin\n"
        "set +e\n";
    writeFile(work / "script", setup + script, 0700);
    return testing::runTool({"unshare", "--mount", "--propagation", "private", "--", "env", "-i",
                             "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                             "bash", work / "script"});
  }

  SetgidDir work{"tarnwick-signing-recipe"};
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<Sandbox> daemon;
};

TEST_F(SigningRecipe, TheDocumentedRecipeGetsTheExampleClientServed) {
  const std::string recipe =
      shellBlockAfter(readFile(TARNWICK_SOURCE_DIR "/docs/code-signing.md"), "<!-- signing-recipe -->");
  ASSERT_FALSE(recipe.empty()) << "docs/code-signing.md has no shell block after <!-- signing-recipe -->";
  writeFile(work / "recipe.sh", recipe, 0644);

  // Line by line as written: -e stops at the first line that fails, -x shows each line run.
  const ToolResult run = asAdministrator("exec bash -e -x " + work / "recipe.sh");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // Its last line calls the daemon through the installed client, as nobody; no profiles tool
  // in the daemon's sandbox, so the answer is false.
  std::istringstream lines(run.output);
  std::string line, last;
  while (std::getline(lines, line)) {
    if (line.rfind("+ ", 0) != 0) last = line;
  }
  EXPECT_EQ(last, "false") << run.output;

  // The installed client's other method, as another unprivileged user.
  const std::string policy = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict/></plist>\n";
  writeFile(work / "policy.plist", policy, 0644);
  const ToolResult save =
      asAdministrator("runuser -u nobody -- tarnwick-example-client save-policy < " + work / "policy.plist");
  EXPECT_EQ(save.exitCode, 0) << save.output;
  EXPECT_EQ(save.output, "true\n");
  EXPECT_EQ(readFile(work / "Library/Preferences/Tarnwick/FileAccessPolicy.plist"), policy);

  // The packaged, unsigned client is refused, and says so.
  const ToolResult unsignedRun = asAdministrator(
      "runuser -u nobody -- /usr/libexec/tarnwick-helper/tarnwick-example-client "
      "is-santa-profile-installed");
  EXPECT_EQ(unsignedRun.exitCode, 1) << unsignedRun.output;
  EXPECT_EQ(unsignedRun.output,
            std::string("tarnwick-example-client: IsSantaProfileInstalled: org.freedesktop.DBus.Error.AccessDenied: "
                        "The client is not admitted to ") +
                testing::busName + ".\n");
}

}  // namespace
}  // namespace tarnwick
