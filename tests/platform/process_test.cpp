// The process runner on small scripts.
#include "platform/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

using testing::TempDir;
using testing::writeFile;

class SpawnRunner : public ::testing::Test {
 protected:
  // The body goes behind a #!/bin/sh line into a file with mode 0755, so the returned path can
  // itself be started as a program.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = tmp / name;
    writeFile(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }
  TempDir tmp;
  platform::SpawnProcessRunner runner;
};

TEST_F(SpawnRunner, PassesTheArgumentsInOrderAndReturnsTheStatus) {
  auto result = runner.run(script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; exit 3\n"),
                           {"list", "-all", "-verbose", "two words", ""});
  // Brackets around each argument show its borders: "two words" must stay one argument and the
  // empty string must still arrive, as [].
  EXPECT_EQ(result.output, "[list][-all][-verbose][two words][]");
  // The status is in the raw form of wait, so WEXITSTATUS means something only once WIFEXITED
  // holds.
  ASSERT_TRUE(WIFEXITED(result.status));
  EXPECT_EQ(WEXITSTATUS(result.status), 3);
}

TEST_F(SpawnRunner, ReadsOutputFarLargerThanThePipeWhileTheChildRuns) {
  // 600 000 bytes, then a marker at the very end.
  auto result = runner.run(script("big",
                                  "yes 0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!"
                                  " | head -c 600000; printf com.google.santa\n"),
                           {});
  // The marker has 16 characters. A runner that waited for the exit before reading would hang
  // here, since the child blocks once the pipe is full.
  EXPECT_EQ(result.output.size(), 600000u + 16u);
  EXPECT_EQ(result.output.substr(600000), "com.google.santa");
}

TEST_F(SpawnRunner, ReportsAProgramThatCannotBeStartedAsALaunchFailure) {
  std::string notExecutable = tmp / "plain";
  writeFile(notExecutable, "#!/bin/sh\necho hi\n", 0644);
  // Three ways to fail: no such file, a file without any execute bit (which stops even root), and
  // a directory.
  for (const std::string& program : {tmp / "missing", notExecutable, tmp.path()}) {
    EXPECT_THROW(runner.run(program, {}), platform::LaunchError) << program;
  }
}

TEST_F(SpawnRunner, ChildInheritsNoDescriptorButTheStandardThree) {
  // A descriptor opened without close-on-exec, as a careless library might.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // dup2 leaves close-on-exec off on the copy, so 77 would survive into a child unless the runner
  // closes it.
  ASSERT_EQ(::dup2(leaky, 77), 77);
  ::close(leaky);
  auto result = runner.run(script("fds", "ls /proc/$$/fd\n"), {});
  ::close(77);
  // ls lists the shell's table; the shell keeps the script open on a descriptor of 10 or more.
  std::istringstream fds(result.output);
  std::vector<int> numbers;
  for (int fd; fds >> fd;) numbers.push_back(fd);
  EXPECT_THAT(numbers, ::testing::IsSupersetOf({0, 1, 2}));
  for (int fd : numbers) EXPECT_TRUE(fd <= 2 || fd >= 10) << "inherited descriptor " << fd;
  // The loop above lets 10 and higher pass for the shell's own use, so a leaked 77 needs this
  // check of its own.
  EXPECT_THAT(numbers, ::testing::Not(::testing::Contains(77)));
}

TEST_F(SpawnRunner, OutputOfAChildThatExitsEarlyOrIsKilledIsKept) {
  auto result = runner.run(script("killed", "printf partial; kill -9 $$\n"), {});
  EXPECT_EQ(result.output, "partial");
  EXPECT_TRUE(WIFSIGNALED(result.status));
}

}  // namespace
}  // namespace tarnwick
