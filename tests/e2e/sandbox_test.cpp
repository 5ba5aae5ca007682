// The sandbox harness itself: the program sees only what it is given, with only the
// environment it is given, and the harness captures and stops it.
#include "tests/support/sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(SandboxTest, SeesOnlyItsOwnRootBindsAndEnvironment) {
  TempDir shared;
  appendText(shared / "from-host", "hello\n");
  SandboxOptions options;
  options.binds.push_back({shared.path(), "/Library/Preferences"});
  options.tmpfs.push_back({"/private/var/db/santa", 8192});
  options.environment = {"ONLY=this"};
  Sandbox box(options, {"/bin/sh", "-c",
                        "ls /; env; cat /Library/Preferences/from-host; echo written >/Library/Preferences/from-box;"
                        " echo to-stderr >&2; exec sleep 600"});

  ASSERT_EQ(box.waitForStderr([](const std::string& l) { return l == "to-stderr"; }, 1, 10s).size(), 1u);
  // Standard output is drained by its own reader, which may still be behind standard error.
  for (auto deadline = Sandbox::Clock::now() + 10s; box.stdoutLines().size() < 13 && Sandbox::Clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  EXPECT_THAT(box.stdoutLines(), ElementsAre("Library", "bin", "dev", "lib", "lib64", "private", "proc", "sbin", "tmp",
                                             "usr", "ONLY=this", "PWD=/", "hello"));
  EXPECT_EQ(readLines(shared / "from-box"), std::vector<std::string>{"written"});
  EXPECT_TRUE(std::filesystem::exists(box.hostPath("/private/var/db/santa")));

  const auto inside = box.runInside({"/bin/sh", "-c", "echo $ONLY; ls /Library/Preferences; exit 3"}, {"ONLY=that"});
  EXPECT_EQ(inside.exitStatus, 3);
  EXPECT_EQ(inside.output, "that\nfrom-box\nfrom-host\n");

  EXPECT_TRUE(box.running());
  const int status = box.stop(SIGTERM);
  EXPECT_FALSE(box.running());
  EXPECT_TRUE(WIFEXITED(status) || WIFSIGNALED(status));
  EXPECT_TRUE(box.openFiles().empty());
}

TEST(SandboxTest, TempDirGoesWithEverythingInIt) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    std::filesystem::create_directories(dir / "a/b");
    appendText(dir / "a/b/c", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tarnwick::testing
