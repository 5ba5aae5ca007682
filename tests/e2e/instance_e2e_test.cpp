// The real TarnwickHelper's command line and its one-instance lock, in a private mount
// namespace whose /private/var/db/santa and /Library/Preferences are temporary directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/sandbox.h"
#include "tests/support/santa_events.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using ::testing::HasSubstr;
using testing::Sandbox;
using testing::TempDir;
using Lines = std::vector<std::string>;

// This is the path as the daemon sees it inside its namespace, so it can be looked for in the
// daemon's messages; the test reaches the same directory through prefsDir.
const std::string lockInside = "/Library/Preferences/Tarnwick/TarnwickHelper.lock";

// Every entry below `root` with what would show that it was touched.
using Snapshot = std::map<std::string, std::tuple<ino_t, off_t, long, long, mode_t>>;
Snapshot snapshot(const std::string& root) {
  Snapshot out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st = {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    out[entry.path().string()] = {st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_mode};
  }
  return out;
}

std::string joined(const Lines& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the daemon's sandbox";
  }

  // Every call starts a new process over the same two directories, which is how two instances come
  // to compete for one lock. The program's path goes in front of the arguments.
  std::unique_ptr<Sandbox> run(Lines arguments = {}) {
    arguments.insert(arguments.begin(), testing::daemonInSandbox);
    return std::make_unique<Sandbox>(testing::daemonFiles(TARNWICK_BIN_DIR, santaDir.path(), prefsDir.path()),
                                     arguments);
  }

  // The exit status of a program that ends by itself.
  static int exitStatus(Sandbox& program) {
    // A failed wait does not return here, so a program that hangs is still killed below. It then
    // counts as ended by a signal and gives -1, which matches none of the expected statuses.
    EXPECT_TRUE(eventually([&] { return !program.running(); }, 10s)) << "it did not exit";
    const int status = program.stop(SIGKILL);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Both directories belong to the fixture, so they outlive the Sandbox objects local to a test
  // body.
  TempDir santaDir{"tarnwick-instance-santa"};
  TempDir prefsDir{"tarnwick-instance-prefs"};
};

struct CommandLineCase {
  const char* name;
  Lines arguments;
  int status;
  const char* output;  // the start of standard output
  const char* error;   // in standard error
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CommandLineCase; without it a failure would print the struct's raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public InstanceTest, public ::testing::WithParamInterface<CommandLineCase> {};

// Whatever the arguments, they are answered without touching the daemon's files.
TEST_P(CommandLine, IsAnsweredWithoutTouchingAnything) {
  const CommandLineCase& c = GetParam();
  // The log holds an event before the program starts, and is written before the snapshot so that
  // this write does not count as a change.
  testing::appendText(santaDir / "santa.log", testing::santaLine(testing::numberedEvent(1)) + "\n");
  const Snapshot before = snapshot(santaDir.path());
  auto program = run(c.arguments);
  EXPECT_EQ(exitStatus(*program), c.status);
  EXPECT_THAT(joined(program->stdoutLines()), ::testing::StartsWith(c.output));
  EXPECT_THAT(joined(program->stderrLines()), HasSubstr(c.error));
  EXPECT_TRUE(fs::is_empty(prefsDir.path())) << "it created something in /Library/Preferences";
  EXPECT_EQ(snapshot(santaDir.path()), before);
}

// The last argument turns each case's name into part of the test's name, so names must be unique
// and made of characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(CommandLineCase{"Version", {"--version"}, 0, "TarnwickHelper " TARNWICK_VERSION "\n", ""},
                      CommandLineCase{"Help", {"--help"}, 0, "Usage: TarnwickHelper [--help | --version]\n", ""},
                      CommandLineCase{"UnknownOption", {"--foreground"}, 2, "", "unexpected argument '--foreground'"},
                      CommandLineCase{"ShortOption", {"-h"}, 2, "", "Usage: TarnwickHelper"},
                      CommandLineCase{"TwoArguments", {"--version", "--help"}, 2, "", "unexpected argument '--help'"},
                      CommandLineCase{"EmptyArgument", {""}, 2, "", "unexpected argument ''"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstanceTest, ASecondInstanceExitsAtOnceNamingTheLockAndTouchingNothing) {
  const std::string santaLog = santaDir / "santa.log";
  const std::string output = prefsDir / "Tarnwick/log.json";
  testing::appendText(santaLog, testing::execLine + "\n");
  auto first = run();
  // The next event is appended only once the first instance stands at the end of the log, so that
  // it arrives as new data.
  ASSERT_TRUE(eventually([&] { return testing::holdsOpenAtEnd(first->pid(), santaLog); }));
  testing::appendText(santaLog, testing::santaLine(testing::numberedEvent(1)) + "\n");
  ASSERT_TRUE(eventually([&] { return testing::readLines(output).size() == 1; }));
  // The position file is replaced at the end of the data: let that settle first.
  std::this_thread::sleep_for(1500ms);

  const Snapshot before = snapshot(prefsDir.path());
  auto second = run();
  EXPECT_EQ(exitStatus(*second), 1);
  const std::string error = joined(second->stderrLines());
  EXPECT_THAT(error, HasSubstr(lockInside));
  EXPECT_THAT(error, HasSubstr("process " + std::to_string(first->pid())));
  // An instance that loses the lock must stop before it tries the bus, or this text could hide the
  // real reason.
  EXPECT_THAT(error, ::testing::Not(HasSubstr("system bus"))) << "it went on to the bus";
  EXPECT_EQ(snapshot(prefsDir.path()), before) << "the second instance changed the daemon's files";

  // The first goes on alone: an event appended now arrives once.
  EXPECT_TRUE(first->running());
  testing::appendText(santaLog, testing::santaLine(testing::numberedEvent(2)) + "\n");
  ASSERT_TRUE(eventually([&] { return testing::readLines(output).size() >= 2; }));
  // The wait above ends at two lines; this pause gives a duplicate time to appear, so that a third
  // line would fail the exact comparison.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(testing::readLines(output),
            (Lines{testing::record(testing::numberedEvent(1)), testing::record(testing::numberedEvent(2))}));

  // Once the first is gone, however it ended, the lock is free again.
  first->stop(SIGKILL);
  // SIGKILL leaves the first instance no chance to clean up, so the next one must get the lock
  // whatever was left on disk. Holding the log open at its end shows that it got past the lock.
  auto next = run();
  EXPECT_TRUE(eventually([&] { return testing::holdsOpenAtEnd(next->pid(), santaLog); }));
  EXPECT_TRUE(next->running());
}

}  // namespace
}  // namespace tarnwick
