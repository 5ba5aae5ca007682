// The two service operations, the profile checker, the process runner and the atomic
// file replace, without any bus.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/profile_checker.h"
#include "daemon/tarnwick_service.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/process.h"
#include "tests/support/memory_log_sink.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using platform::LogLevel;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::readFile;
using testing::ScopedLogCapture;
using ::testing::StartsWith;
using testing::TempDir;
using testing::writeFile;
using Record = testing::MemoryLogSink::Record;

// The reply logs itself, so that its place among the service's lines shows.
TarnwickService::Reply recordingReply(std::vector<bool>& replies) {
  // The lambda keeps a reference, so the vector must outlive the operation. Storing each value,
  // and not just the last, lets a test notice a second reply.
  return [&replies](bool value) {
    replies.push_back(value);
    LogService::debug(value ? "<reply true>" : "<reply false>");
  };
}

// Hidden names are listed too, so a temporary file that starts with a dot would show up. The order
// is unspecified, which does not matter where a single name is expected.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// ---------------------------------------------------------------------------
// saveFileAccessPolicy

struct SaveCase {
  const char* name;
  // Test output names the case instead of dumping its bytes.
  friend void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }
  std::string policy;
  // The count expected in the log line. It is in characters as a reader sees them, not in bytes:
  // "a\r\nb" has 4 bytes but 3 characters.
  std::size_t chars;
};

class SavePolicy : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SavePolicy, CreatesTheDirectoryChainWritesTheBytesAndRepliesBeforeLogging) {
  TempDir tmp;
  ScopedLogCapture log;
  // None of the three directories exists yet, so the operation has to create them one inside the
  // other.
  const std::string file = tmp / "Library/Preferences/Tarnwick/FileAccessPolicy.plist";
  TarnwickService service({file, "/nonexistent", nullptr});
  std::vector<bool> replies;

  service.saveFileAccessPolicy(GetParam().policy, recordingReply(replies));

  EXPECT_THAT(replies, ElementsAre(true));
  EXPECT_EQ(readFile(file), GetParam().policy);
  // The list is exact and ordered: on success the reply goes out before the line that reports the
  // size, and no other record may appear.
  EXPECT_THAT(
      log->records(),
      ElementsAre(Record{LogLevel::debug, "TarnwickService saveFileAccessPolicy fired"},
                  Record{LogLevel::debug, "<reply true>"},
                  Record{LogLevel::debug, "Success writing to file: " + std::to_string(GetParam().chars) + " chars"}));
  // Nothing but the policy file is left behind.
  EXPECT_THAT(filesIn(tmp / "Library/Preferences/Tarnwick"), ElementsAre("FileAccessPolicy.plist"));
}

// FlagAndFamily shows the counting best. Its 20 bytes hold 6 code points: two regional indicators
// form one flag, then comes a space, then two emoji with a joiner between them form one picture,
// which makes 3 characters.
INSTANTIATE_TEST_SUITE_P(
    Texts, SavePolicy,
    ::testing::Values(SaveCase{"Empty", "", 0},
                      SaveCase{"Plist", "<?xml version=\"1.0\"?>\n<plist><dict/></plist>", 44},
                      // e + combining acute is one character; the bytes stay decomposed.
                      SaveCase{"CombiningAccent", "ae\xCC\x81z", 3},
                      SaveCase{"FlagAndFamily",
                               "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", 3},
                      SaveCase{"CrLfIsOneCharacter", "a\r\nb", 3}, SaveCase{"PercentSequences", "%s %d %n", 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SavePolicyReplace, ReplacesAnOldPolicyWhole) {
  TempDir tmp;
  ScopedLogCapture log;
  // The directory is already there, so creating the chain must accept existing directories.
  fs::create_directories(tmp / "Tarnwick");
  const std::string file = tmp / "Tarnwick/FileAccessPolicy.plist";
  // The old content is much longer than the new. Writing over it in place without truncating would
  // leave 9997 old bytes after "new".
  writeFile(file, std::string(10000, 'o'));
  TarnwickService service({file, "/nonexistent", nullptr});
  std::vector<bool> replies;

  service.saveFileAccessPolicy("new", recordingReply(replies));

  EXPECT_THAT(replies, ElementsAre(true));
  EXPECT_EQ(readFile(file), "new");
}

TEST(SavePolicyFailure, RegularFileInPlaceOfTheDirectoryLogsBeforeReplyingFalse) {
  TempDir tmp;
  ScopedLogCapture log;
  // A plain file takes the name that the directory needs, so the directory cannot be made.
  writeFile(tmp / "Tarnwick", "not a directory");
  TarnwickService service({tmp / "Tarnwick/FileAccessPolicy.plist", "/nonexistent", nullptr});
  std::vector<bool> replies;

  service.saveFileAccessPolicy("policy", recordingReply(replies));

  EXPECT_THAT(replies, ElementsAre(false));
  auto records = log->records();
  // The indexing below needs all three records, so a wrong count ends the test here. On failure
  // the order is the reverse of success: the error is logged first and the reply follows.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (Record{LogLevel::debug, "TarnwickService saveFileAccessPolicy fired"}));
  EXPECT_EQ(records[1].level, LogLevel::error);
  // The operation, the path and the system's reason.
  EXPECT_EQ(records[1].message, "Error writing to file: mkdir " + (tmp / "Tarnwick") + ": Not a directory");
  EXPECT_EQ(records[2], (Record{LogLevel::debug, "<reply false>"}));
  // The file that stood in the way must be neither removed nor overwritten.
  EXPECT_EQ(readFile(tmp / "Tarnwick"), "not a directory");
}

TEST(SavePolicyFailure, FailedWriteLeavesTheOldPolicyAndNoStrayFile) {
  TempDir tmp;
  ScopedLogCapture log;
  // A directory where the file should be: the final rename fails after all bytes were written.
  const std::string file = tmp / "FileAccessPolicy.plist";
  fs::create_directories(file + "/inside");
  TarnwickService service({file, "/nonexistent", nullptr});
  std::vector<bool> replies;

  service.saveFileAccessPolicy("policy", recordingReply(replies));

  EXPECT_THAT(replies, ElementsAre(false));
  // Only the start and the end of the message are checked, since the text between them contains
  // paths.
  EXPECT_THAT(log->errorMessages(),
              ElementsAre(AllOf(StartsWith("Error writing to file: rename "), HasSubstr("Is a directory"))));
  EXPECT_TRUE(log->messages(LogLevel::debug).size() == 2u);  // fired, reply; no success line
  // Just the obstructing directory remains, so the temporary file was removed after the failed
  // rename.
  EXPECT_THAT(filesIn(tmp.path()), ElementsAre("FileAccessPolicy.plist"));
  EXPECT_TRUE(fs::is_directory(file + "/inside"));
}

TEST(AtomicFile, NewFileGets0644WhateverTheUmask) {
  TempDir tmp;
  // With 027 a file created as 0644 would come out as 0640, and with 0 a wider creation mode would
  // stay as it is. Passing both means that the mode does not depend on the umask.
  for (mode_t mask : {mode_t{027}, mode_t{0}}) {
    // The umask belongs to the whole process, so it is put back before the assertions, one of
    // which can leave the test early.
    const mode_t old = ::umask(mask);
    platform::replaceFileAtomically(tmp / "f", "x");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "umask " << mask;
  }
}

TEST(AtomicFile, ConcurrentReplacementsLeaveOneWholeContent) {
  TempDir tmp;
  const std::string file = tmp / "f";
  std::vector<std::thread> writers;
  // Eight threads, 'a' to 'h', replace the same file 20 times each. Every writer uses a single
  // letter, so a mixture of two writes would show as a second letter. The letter is captured by
  // value because the loop goes on changing it.
  for (char c = 'a'; c < 'i'; ++c) {
    writers.emplace_back([&, c] {
      for (int i = 0; i < 20; ++i) platform::replaceFileAtomically(file, std::string(100000, c));
    });
  }
  for (auto& w : writers) w.join();
  std::string content = readFile(file);
  // Must be fatal: the next line reads content[0], which needs a content that is not empty.
  ASSERT_EQ(content.size(), 100000u);
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
  // After 160 replacements no temporary file may be left beside the target.
  EXPECT_THAT(filesIn(tmp.path()), ElementsAre("f"));
}

// ---------------------------------------------------------------------------
// ProfileChecker with a fake runner

class FakeRunner : public platform::ProcessRunner {
 public:
  enum class Mode { output, launchFails, readFails };
  Mode mode = Mode::output;
  std::string output;
  // A raw wait status, as the real runner returns it, not an exit code.
  int status = 0;
  std::vector<std::vector<std::string>> calls;

  platform::ProcessResult run(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<std::string> call{program};
    call.insert(call.end(), args.begin(), args.end());
    // Recorded before the throws below, so launches that fail are counted as well.
    calls.push_back(call);
    // The two failures differ in type: a program that never started is a LaunchError, and a failed
    // read from a started one is a plain SystemError.
    if (mode == Mode::launchFails) throw platform::LaunchError("posix_spawn", program, ENOENT);
    if (mode == Mode::readFails) throw platform::SystemError("read output of", program, EIO);
    return {output, status};
  }
};

struct MarkerCase {
  const char* name;
  // Test output names the case instead of dumping its bytes.
  friend void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }
  std::string output;
  // True when either marker occurs anywhere in the output. The search is case-sensitive, ignores
  // word boundaries and does not stop at a NUL byte: in the last case the marker starts at index
  // 2, after "a" and a NUL.
  bool expected;
};

class ProfileMarkers : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(ProfileMarkers, AnswerDependsOnTheMarkersAloneAndTheOutputIsLogged) {
  ScopedLogCapture log;
  FakeRunner runner;
  runner.output = GetParam().output;
  // A wait status keeps the exit code in its second byte, so this means exit code 1.
  runner.status = 1 << 8;  // a failure status does not matter

  EXPECT_EQ(ProfileChecker(runner, "/usr/bin/profiles").checkSantaProfile(), GetParam().expected);
  EXPECT_THAT(runner.calls, ElementsAre(ElementsAre("/usr/bin/profiles", "list", "-all", "-verbose")));
  EXPECT_THAT(log->records(), ElementsAre(Record{LogLevel::debug, "checkSantaProfile: " + GetParam().output}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Outputs, ProfileMarkers,
    ::testing::Values(
        MarkerCase{"SantaIdentifier", "There are 2 configuration profiles installed\n"
                                      "    payload identifier: com.google.santa\n", true},
        MarkerCase{"ProfileIdentifier", "profileIdentifier: 3b7e91c4-5a2d-4f08-9c6e-1d2f7a84b05e", true},
        MarkerCase{"MarkerInsideAWord", "xcom.google.santax", true},
        MarkerCase{"UpperCaseHex", "3B7E91C4-5A2D-4F08-9C6E-1D2F7A84B05E", false},
        MarkerCase{"SantaInCapitals", "COM.GOOGLE.SANTA", false},
        MarkerCase{"AlmostTheIdentifier", "com.google.sant a 3b7e91c4-5a2d-4f08-9c6e-1d2f7a84b05", false},
        MarkerCase{"Empty", "", false},
        MarkerCase{"NulBytesAreText", std::string("a\0com.google.santa", 18), true}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct FailureCase {
  const char* name;
  // Test output names the case instead of dumping its bytes.
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
  FakeRunner::Mode mode;
  std::string output;
};

class ProfileFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ProfileFailures, AreCommandExecutionFailedAndAnswerFalse) {
  ScopedLogCapture log;
  FakeRunner runner;
  runner.mode = GetParam().mode;
  runner.output = GetParam().output;
  ProfileChecker checker(runner, "/usr/bin/profiles");

  try {
    // Called directly, the command reports its failure by throwing and logs nothing.
    checker.runProfilesCommand();
    ADD_FAILURE() << "no error";
  } catch (const ProfileCheckError& e) {
    EXPECT_EQ(e.error(), ProfileError::commandExecutionFailed);
  }
  // The same failure through the public question becomes false plus one log line. Both calls run
  // the command, yet the log below holds a single record, so the line comes from here.
  EXPECT_FALSE(checker.checkSantaProfile());
  EXPECT_THAT(log->records(), ElementsAre(Record{LogLevel::error, "Error: commandExecutionFailed"}));
}

// The bad bytes cover different ways to break UTF-8: a byte that never occurs, an overlong form of
// "/", the surrogate U+D800, a three-byte sequence cut after two bytes, and U+110000, one past the
// last code point.
INSTANTIATE_TEST_SUITE_P(
    Runs, ProfileFailures,
    ::testing::Values(FailureCase{"LaunchFails", FakeRunner::Mode::launchFails, ""},
                      FailureCase{"ReadFails", FakeRunner::Mode::readFails, ""},
                      // Even with a marker in it: output that is not UTF-8 is not used.
                      FailureCase{"InvalidByte", FakeRunner::Mode::output, "com.google.santa \xFF"},
                      FailureCase{"Overlong", FakeRunner::Mode::output, "com.google.santa \xC0\xAF"},
                      FailureCase{"Surrogate", FakeRunner::Mode::output, "com.google.santa \xED\xA0\x80"},
                      FailureCase{"Truncated", FakeRunner::Mode::output, "com.google.santa \xE2\x82"},
                      FailureCase{"BeyondUnicode", FakeRunner::Mode::output, "com.google.santa \xF4\x90\x80\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileErrorText, IsTheCaseName) {
  // The same bare name follows "Error: " in the log records that these tests expect.
  EXPECT_EQ(toString(ProfileError::commandExecutionFailed), "commandExecutionFailed");
  EXPECT_EQ(toString(ProfileError::noOutput), "noOutput");
}

TEST(IsSantaProfileInstalled, RepliesBeforeLoggingTheAnswer) {
  for (bool installed : {true, false}) {
    ScopedLogCapture log;
    FakeRunner runner;
    runner.output = installed ? "com.google.santa" : "nothing";
    // The service gets a pointer to a local runner, so the runner is declared first and outlives
    // it.
    TarnwickService service({"/nonexistent/policy", "/usr/bin/profiles", &runner});
    std::vector<bool> replies;

    service.isSantaProfileInstalled(recordingReply(replies));

    // Read straight after the call, so the reply must arrive before the operation returns.
    EXPECT_THAT(replies, ElementsAre(installed));
    const std::string answer = installed ? "true" : "false";
    EXPECT_THAT(log->records(),
                ElementsAre(Record{LogLevel::debug, "TarnwickService isSantaProfileInstalled fired"},
                            Record{LogLevel::debug, "checkSantaProfile: " + runner.output},
                            Record{LogLevel::debug, "<reply " + answer + ">"},
                            Record{LogLevel::debug, "TarnwickService isSantaProfileInstalled returned " + answer}));
  }
}

TEST(IsSantaProfileInstalled, MissingToolRepliesFalseWithOneErrorLine) {
  TempDir tmp;
  ScopedLogCapture log;
  // No runner is passed and the path points into an empty directory, so the launch itself has to
  // fail.
  TarnwickService service({"/nonexistent/policy", tmp / "profiles", nullptr});
  std::vector<bool> replies;

  service.isSantaProfileInstalled(recordingReply(replies));

  EXPECT_THAT(replies, ElementsAre(false));
  EXPECT_THAT(
      log->records(),
      ElementsAre(Record{LogLevel::debug, "TarnwickService isSantaProfileInstalled fired"},
                  Record{LogLevel::error, "Error: commandExecutionFailed"}, Record{LogLevel::debug, "<reply false>"},
                  Record{LogLevel::debug, "TarnwickService isSantaProfileInstalled returned false"}));
}

// ---------------------------------------------------------------------------
// The real runner on small scripts

class SpawnRunner : public ::testing::Test {
 protected:
  // Writes an executable shell script and returns its path, so that a test can run it directly as
  // a program.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = tmp / name;
    writeFile(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }
  TempDir tmp;
  platform::SpawnProcessRunner runner;
};

TEST_F(SpawnRunner, PassesTheArgumentsInOrderAndReturnsTheStatus) {
  // The brackets make argument borders visible: "two words" must stay in one pair and the empty
  // argument must appear as "[]". Passing the arguments through a shell line would split or lose
  // them.
  auto result = runner.run(script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; exit 3\n"),
                           {"list", "-all", "-verbose", "two words", ""});
  EXPECT_EQ(result.output, "[list][-all][-verbose][two words][]");
  // The exit code means something only after a normal exit, so this check is fatal.
  ASSERT_TRUE(WIFEXITED(result.status));
  EXPECT_EQ(WEXITSTATUS(result.status), 3);
}

// A pipe holds far less than this, 64 KiB by default on Linux. A runner that waited for the child
// before reading would hang, since the child would be blocked in its write.
TEST_F(SpawnRunner, ReadsOutputFarLargerThanThePipeWhileTheChildRuns) {
  // 600 000 bytes, then a marker at the very end.
  auto result = runner.run(script("big",
                                  "yes 0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!"
                                  " | head -c 600000; printf com.google.santa\n"),
                           {});
  // 16 is the length of "com.google.santa". Because the marker comes last, a read that stops early
  // would lose it.
  EXPECT_EQ(result.output.size(), 600000u + 16u);
  EXPECT_TRUE(ProfileChecker::containsSantaProfile(result.output));
}

TEST_F(SpawnRunner, ReportsAProgramThatCannotBeStartedAsALaunchFailure) {
  std::string notExecutable = tmp / "plain";
  // Without any execute bit the kernel refuses to run the file, even for root.
  writeFile(notExecutable, "#!/bin/sh\necho hi\n", 0644);
  for (const std::string& program : {tmp / "missing", notExecutable, tmp.path()}) {
    // The type is the point of the test: a normal result with exit code 127, as a shell would
    // report it, would not pass.
    EXPECT_THROW(runner.run(program, {}), platform::LaunchError) << program;
  }
}

TEST_F(SpawnRunner, ChildInheritsNoDescriptorButTheStandardThree) {
  // A descriptor opened without close-on-exec, as a careless library might.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // A copy made by dup2 does not have close-on-exec set, so 77 would reach the child unless the
  // runner closes it.
  ASSERT_EQ(::dup2(leaky, 77), 77);
  ::close(leaky);
  auto result = runner.run(script("fds", "ls /proc/$$/fd\n"), {});
  ::close(77);
  // ls lists the shell's table; the shell keeps the script open on a descriptor of 10 or more.
  std::istringstream fds(result.output);
  std::vector<int> numbers;
  // Reads numbers until the list ends; ls prints one descriptor per line.
  for (int fd; fds >> fd;) numbers.push_back(fd);
  EXPECT_THAT(numbers, ::testing::IsSupersetOf({0, 1, 2}));
  for (int fd : numbers) EXPECT_TRUE(fd <= 2 || fd >= 10) << "inherited descriptor " << fd;
  // The range check above accepts anything from 10 up, so it would let 77 through; this line rules
  // it out.
  EXPECT_THAT(numbers, ::testing::Not(::testing::Contains(77)));
}

TEST_F(SpawnRunner, OutputOfAChildThatExitsEarlyOrIsKilledIsKept) {
  // The shell kills itself with SIGKILL right after printing. What it had written is still in the
  // pipe and must be returned, with the signal reported in the status and not as an exception.
  auto result = runner.run(script("killed", "printf partial; kill -9 $$\n"), {});
  EXPECT_EQ(result.output, "partial");
  EXPECT_TRUE(WIFSIGNALED(result.status));
}

TEST_F(SpawnRunner, ProfileCheckerOnTheRealRunner) {
  ScopedLogCapture log;
  EXPECT_TRUE(
      ProfileChecker(runner, script("marker", "echo 3b7e91c4-5a2d-4f08-9c6e-1d2f7a84b05e\n")).checkSantaProfile());
  // printf turns \377 into the byte 0xFF, so the output is not valid UTF-8 and the marker in front
  // of it does not count.
  EXPECT_FALSE(ProfileChecker(runner, script("invalid", "printf 'com.google.santa \\377'\n")).checkSantaProfile());
  // The newline added by echo stays in the logged text, which shows that the output is not
  // trimmed.
  EXPECT_THAT(log->records(),
              ElementsAre(Record{LogLevel::debug, "checkSantaProfile: 3b7e91c4-5a2d-4f08-9c6e-1d2f7a84b05e\n"},
                          Record{LogLevel::error, "Error: commandExecutionFailed"}));
}

}  // namespace
}  // namespace tarnwick
