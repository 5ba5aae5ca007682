// The install rules, run into a staging directory as the Debian package is built.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using ::testing::HasSubstr;

const std::string buildDir = fs::path(TARNWICK_BIN_DIR).parent_path().string();

std::string installPrefix() {
  std::smatch m;
  std::string cache = readFile(buildDir + "/CMakeCache.txt");
  static const std::regex line("\nCMAKE_INSTALL_PREFIX:PATH=([^\n]*)\n");
  return std::regex_search(cache, m, line) ? m[1].str() : "";
}

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stage = new testing::TempDir("tarnwick-install");
    auto result = testing::runTool({"env", "DESTDIR=" + stage->path(), "cmake", "--install", buildDir});
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }
  static void TearDownTestSuite() {
    delete stage;
    stage = nullptr;
  }
  std::string root() const { return stage->path() + installPrefix(); }

  static testing::TempDir* stage;
};
testing::TempDir* Install::stage = nullptr;

TEST_F(Install, TheDaemonIsInstalledButNotItsTestBuild) {
  struct stat st{};
  ASSERT_EQ(::stat((root() + "/sbin/TarnwickHelper").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  for (const auto& entry : fs::recursive_directory_iterator(stage->path())) {
    EXPECT_EQ(entry.path().filename().string().find("admit-all"), std::string::npos) << entry.path();
  }
}

TEST_F(Install, SystemdUnitStartsTheDaemonAsTheBusNamesOwner) {
  const std::string unit = readFile(root() + "/lib/systemd/system/tarnwick-helper.service");
  for (const std::string& line : std::vector<std::string>{"Type=dbus", "BusName=com.brenmoor.TarnwickHelper", "ExecStart=" + installPrefix() + "/sbin/TarnwickHelper",
        "ReadWritePaths=/Library/Preferences/Tarnwick", "ProtectSystem=strict",
        "Alias=dbus-com.brenmoor.TarnwickHelper.service", "WantedBy=multi-user.target"}) {
    EXPECT_THAT(unit, HasSubstr("\n" + line + "\n"));
  }

  // systemd itself accepts every directive (pointed at the staged binary).
  testing::TempDir scratch;
  std::string copy = std::regex_replace(unit, std::regex("ExecStart=[^\n]*"),
                                        "ExecStart=" + root() + "/sbin/TarnwickHelper");
  std::ofstream(scratch / "tarnwick-helper.service") << copy;
  auto verify = testing::runTool({"systemd-analyze", "verify", "--man=no", scratch / "tarnwick-helper.service"});
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  EXPECT_EQ(verify.output, "");
}

TEST_F(Install, BusActivationAndPolicyFiles) {
  const std::string activation =
      readFile(root() + "/share/dbus-1/system-services/com.brenmoor.TarnwickHelper.service");
  EXPECT_THAT(activation, HasSubstr("\nName=com.brenmoor.TarnwickHelper\n"));
  EXPECT_THAT(activation, HasSubstr("\nUser=root\n"));
  EXPECT_THAT(activation, HasSubstr("\nSystemdService=dbus-com.brenmoor.TarnwickHelper.service\n"));

  const std::string policy = root() + "/share/dbus-1/system.d/com.brenmoor.TarnwickHelper.conf";
  EXPECT_EQ(readFile(policy), readFile(TARNWICK_SOURCE_DIR "/packaging/com.brenmoor.TarnwickHelper.conf"));
  // dbus-daemon reads the installed policy without complaint.
  testing::TempDir busDir;
  testing::PrivateBus bus(busDir.path(), {policy});
  EXPECT_NO_THROW(bus.start());
  EXPECT_EQ(readFile(busDir / "bus.log").find("policy"), std::string::npos) << readFile(busDir / "bus.log");
}

TEST_F(Install, ManPage) {
  const std::string page = readFile(root() + "/share/man/man8/TarnwickHelper.8");
  EXPECT_EQ(page.rfind(".TH TARNWICKHELPER 8", 0), 0u);
  EXPECT_THAT(page, HasSubstr("com.brenmoor.TarnwickServiceProtocol"));
  auto lint = testing::runTool({"groff", "-man", "-ww", "-z", root() + "/share/man/man8/TarnwickHelper.8"});
  EXPECT_EQ(lint.exitCode, 0);
  EXPECT_EQ(lint.output, "");
}

}  // namespace
}  // namespace tarnwick
