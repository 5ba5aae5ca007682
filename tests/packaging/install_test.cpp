// The install rules, run into a staging directory as the Debian package is built.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/support/code_signing.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::readFile;

// This is the parent of the binary directory: /b/bin gives /b, where CMakeCache.txt lies. A
// trailing slash would break that, since the parent of /b/bin/ is /b/bin.
const std::string buildDir = fs::path(TARNWICK_BIN_DIR).parent_path().string();

// A path the build was configured with, from its cache.
std::string cachedPath(const std::string& name) {
  // The newlines in the pattern tie the match to a whole cache line, so an entry whose name merely
  // ends in the wanted one is not taken, nor is one with a type other than PATH. A missing entry
  // gives an empty string. The match refers into cache, so the text must stay in a named variable
  // until str() has copied the group out.
  std::smatch m;
  std::string cache = readFile(buildDir + "/CMakeCache.txt");
  const std::regex line("\n" + name + ":PATH=([^\n]*)\n");
  return std::regex_search(cache, m, line) ? m[1].str() : "";
}
std::string installPrefix() { return cachedPath("CMAKE_INSTALL_PREFIX"); }

// The tests share one staged install, made once before the first of them. They should treat it as
// read-only: a test that needs altered files writes them to a scratch directory of its own, so
// that order does not matter.
class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stage = new testing::TempDir("tarnwick-install");
    // DESTDIR is put in front of the absolute install paths without changing the prefix, so the
    // installed files still name their final locations, not the stage.
    auto result = testing::runTool({"env", "DESTDIR=" + stage->path(), "cmake", "--install", buildDir});
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }
  static void TearDownTestSuite() {
    delete stage;
    stage = nullptr;
  }
  // Joined as strings because the prefix is absolute, and the path operator / would drop the stage
  // in its favour. Stage /tmp/s and prefix /usr give /tmp/s/usr.
  std::string root() const { return stage->path() + installPrefix(); }
  // The unit directory is configured as a full path of its own, so it follows the stage directly
  // and not root().
  std::string unitFile() const {
    return stage->path() + cachedPath("TARNWICK_SYSTEMD_UNIT_DIR") + "/tarnwick-helper.service";
  }

  static testing::TempDir* stage;
};
testing::TempDir* Install::stage = nullptr;

TEST_F(Install, TheDaemonIsInstalledButNotItsTestBuild) {
  struct stat st = {};
  ASSERT_EQ(::stat((root() + "/sbin/TarnwickHelper").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  for (const auto& entry : fs::recursive_directory_iterator(stage->path())) {
    EXPECT_EQ(entry.path().filename().string().find("admit-all"), std::string::npos) << entry.path();
  }
}

TEST_F(Install, SystemdUnitStartsTheDaemonAsTheBusNamesOwner) {
  const std::string unit = readFile(unitFile());
  // Each entry is looked for between newlines, so a commented-out or longer line does not count.
  // ExecStart is expected with the plain prefix, because the unit describes the installed system
  // and not the stage.
  for (const std::string& line : std::vector<std::string>{
           "Type=dbus", "BusName=com.brenmoor.TarnwickHelper", "NotifyAccess=main",
           "ExecStart=" + installPrefix() + "/sbin/TarnwickHelper", "ReadWritePaths=/Library/Preferences",
           "ProtectSystem=strict", "ExecStartPre=+/usr/bin/systemd-tmpfiles --create tarnwick-helper.conf",
           "CapabilityBoundingSet=CAP_SYS_PTRACE", "WantedBy=multi-user.target"}) {
    EXPECT_THAT(unit, HasSubstr("\n" + line + "\n"));
  }
  // Activation names the unit itself: an alias would exist only while the unit is enabled.
  EXPECT_THAT(unit, ::testing::Not(HasSubstr("Alias=")));

  // systemd itself accepts every directive (pointed at the staged binary).
  testing::TempDir scratch;
  // ExecStartPre= is left alone, since the pattern wants the equals sign straight after ExecStart.
  std::string copy =
      std::regex_replace(unit, std::regex("ExecStart=[^\n]*"), "ExecStart=" + root() + "/sbin/TarnwickHelper");
  // The temporary stream closes at the end of the statement, so the file is complete before
  // systemd-analyze reads it.
  std::ofstream(scratch / "tarnwick-helper.service") << copy;
  auto verify = testing::runTool({"systemd-analyze", "verify", "--man=no", scratch / "tarnwick-helper.service"});
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  // Some complaints are printed as warnings without a failing exit status, so the output must be
  // empty too.
  EXPECT_EQ(verify.output, "");
}

TEST_F(Install, BusActivationAndPolicyFiles) {
  const std::string activation = readFile(root() + "/share/dbus-1/system-services/com.brenmoor.TarnwickHelper.service");
  EXPECT_THAT(activation, HasSubstr("\nName=com.brenmoor.TarnwickHelper\n"));
  EXPECT_THAT(activation, HasSubstr("\nUser=root\n"));
  EXPECT_THAT(activation, HasSubstr("\nSystemdService=tarnwick-helper.service\n"));

  const std::string policy = root() + "/share/dbus-1/system.d/com.brenmoor.TarnwickHelper.conf";
  EXPECT_EQ(readFile(policy), readFile(TARNWICK_SOURCE_DIR "/packaging/com.brenmoor.TarnwickHelper.conf"));
  // dbus-daemon reads the installed policy without complaint.
  testing::TempDir busDir;
  testing::PrivateBus bus(busDir.path(), {policy});
  EXPECT_NO_THROW(bus.start());
  // The bus can start and still log a complaint about the policy, so its log is searched as well.
  EXPECT_EQ(readFile(busDir / "bus.log").find("policy"), std::string::npos) << readFile(busDir / "bus.log");
}

// systemd-sysusers and systemd-tmpfiles, pointed at a scratch root, make the client
// group and the directory the unit needs before it starts.
TEST_F(Install, TheGroupAndTheDaemonsDirectoryAreMadeFromTheInstalledFiles) {
  testing::TempDir scratch;
  fs::create_directory(scratch / "etc");
  auto users = testing::runTool(
      {"systemd-sysusers", "--root=" + scratch.path(), root() + "/lib/sysusers.d/tarnwick-client.conf"});
  EXPECT_EQ(users.exitCode, 0) << users.output;
  EXPECT_THAT(readFile(scratch / "etc/group"), ::testing::ContainsRegex("(^|\n)tarnwick-client:x:[0-9]+:\n"));

  auto dirs = testing::runTool(
      {"systemd-tmpfiles", "--root=" + scratch.path(), "--create", root() + "/lib/tmpfiles.d/tarnwick-helper.conf"});
  EXPECT_EQ(dirs.exitCode, 0) << dirs.output;
  // The daemon's data directory, and the one the administrator puts the anchors file in.
  for (const char* dir : {"Library/Preferences/Tarnwick", "etc/tarnwick"}) {
    struct stat st = {};
    ASSERT_EQ(::stat((scratch / dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    EXPECT_EQ(st.st_uid, 0u) << dir;
  }
}

TEST_F(Install, TheExampleClientIsInstalledUnsignedBesideTheDaemonsFiles) {
  const std::string client = root() + "/libexec/tarnwick-helper/tarnwick-example-client";
  struct stat st = {};
  ASSERT_EQ(::stat(client.c_str(), &st), 0);
  // Not setgid: an administrator signs a copy and installs that one (docs/code-signing.md).
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  auto verify = testing::runTool(
      {TARNWICK_BIN_DIR "/tarnwick-codesign", "verify", "--anchors", codesign_test::pki() + "/ca.pem", client});
  EXPECT_EQ(verify.exitCode, 1) << verify.output;
  EXPECT_THAT(verify.output, HasSubstr("not signed"));
}

// logrotate with the installed configuration, pointed at a scratch log.json: renamed and made
// anew (0644), the newest rotated file left uncompressed for records that arrive after the
// rename, the older ones compressed.
TEST_F(Install, LogrotateRenamesLogJsonAndMakesANewOne) {
  const std::string etc = installPrefix() == "/usr" ? stage->path() + "/etc" : root() + "/etc";
  const std::string conf = readFile(etc + "/logrotate.d/tarnwick-helper");
  EXPECT_THAT(conf, HasSubstr("\n/Library/Preferences/Tarnwick/log.json {\n"));
  EXPECT_THAT(conf, HasSubstr("\n\tcreate 0644 root root\n"));
  EXPECT_THAT(conf, ::testing::Not(::testing::ContainsRegex("\n\tcopytruncate")));
  if (::geteuid() != 0 || testing::runTool({"sh", "-c", "command -v logrotate"}).exitCode != 0) {
    GTEST_SKIP() << "needs root and logrotate (scripts/setup installs it)";
  }

  // postrotate tells the machine's daemon, if any: not this scratch file's business.
  const std::string reload = "systemctl reload tarnwick-helper.service";
  EXPECT_THAT(conf, HasSubstr("\n\tpostrotate\n\t\t" + reload));

  testing::TempDir scratch;
  const std::string log = scratch / "log.json";
  std::ofstream(scratch / "logrotate.conf") << std::regex_replace(
      std::regex_replace(conf, std::regex("/Library/Preferences/Tarnwick/log.json"), log), std::regex(reload), "true");
  const auto rotate = [&] {
    return testing::runTool({"logrotate", "--force", "--state", scratch / "state", scratch / "logrotate.conf"});
  };
  for (const std::string record : {"{\"n\":1}\n", "{\"n\":2}\n"}) {
    testing::writeFile(log, record, 0644);
    const auto result = rotate();
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }
  EXPECT_EQ(readFile(log), "");
  struct stat st = {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(readFile(scratch / "log.json.1"), "{\"n\":2}\n");
  const auto older = testing::runTool({"zcat", scratch / "log.json.2.gz"});
  EXPECT_EQ(older.output, "{\"n\":1}\n");
}

TEST_F(Install, ManPages) {
  for (const std::string page : {"man8/TarnwickHelper.8", "man1/tarnwick-codesign.1", "man1/refscout.1"}) {
    const std::string path = root() + "/share/man/" + page;
    const std::string text = readFile(path);
    EXPECT_EQ(text.rfind(".TH ", 0), 0u) << page;
    auto lint = testing::runTool({"groff", "-man", "-ww", "-z", path});
    EXPECT_EQ(lint.exitCode, 0) << page;
    EXPECT_EQ(lint.output, "") << page;
  }
  const std::string helper = readFile(root() + "/share/man/man8/TarnwickHelper.8");
  EXPECT_THAT(helper, HasSubstr("com.brenmoor.TarnwickServiceProtocol"));
  // The unit where this build installs it, hyphens escaped as in the rest of the page.
  EXPECT_THAT(helper, HasSubstr("\n.I " + cachedPath("TARNWICK_SYSTEMD_UNIT_DIR") + "/tarnwick\\-helper.service\n"));
}

}  // namespace
}  // namespace tarnwick
