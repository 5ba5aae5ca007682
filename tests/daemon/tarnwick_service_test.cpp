// The two service operations, called directly, without any bus.
#include "daemon/tarnwick_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fake_process_runner.h"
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
using FakeRunner = testing::FakeProcessRunner;

// The reply logs itself, so that its place among the service's lines shows.
platform::BoolReply recordingReply(std::vector<bool>& replies) {
  // The reply holds a reference, so `replies` must outlive each call of it. Every call adds an
  // element, so a second reply to one request would show as well as a missing one.
  return [&replies](bool value) {
    replies.push_back(value);
    LogService::debug(value ? "<reply true>" : "<reply false>");
  };
}

// A directory is listed in no fixed order, so the result suits comparison with a single expected
// name, as the tests here do.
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
  // Characters as a reader sees them, neither bytes nor code points: the CombiningAccent text has
  // 5 bytes and 4 code points but 3 characters. The success line reports this number.
  std::size_t chars;
};

class SavePolicy : public ::testing::TestWithParam<SaveCase> {};

// Nothing of the directory chain exists at the start, so the service has to make each level. The
// reply is expected before the success line, which means that the caller does not wait for the
// counting and logging.
TEST_P(SavePolicy, CreatesTheDirectoryChainWritesTheBytesAndRepliesBeforeLogging) {
  TempDir tmp;
  ScopedLogCapture log;
  const std::string file = tmp / "Library/Preferences/Tarnwick/FileAccessPolicy.plist";
  // The tool path and the null runner play no part in saving: the path names nothing that could be
  // run.
  TarnwickService service({file, "/nonexistent", nullptr});
  std::vector<bool> replies;

  service.saveFileAccessPolicy(GetParam().policy, recordingReply(replies));

  // The replies are read straight after the call, so the service must have answered before it
  // returns.
  EXPECT_THAT(replies, ElementsAre(true));
  EXPECT_EQ(readFile(file), GetParam().policy);
  // ElementsAre compares the whole list in order, so an extra line fails the test just as a
  // misplaced one does.
  EXPECT_THAT(
      log->records(),
      ElementsAre(Record{LogLevel::debug, "TarnwickService saveFileAccessPolicy fired"},
                  Record{LogLevel::debug, "<reply true>"},
                  Record{LogLevel::debug, "Success writing to file: " + std::to_string(GetParam().chars) + " chars"}));
  // Nothing but the policy file is left behind.
  EXPECT_THAT(filesIn(tmp / "Library/Preferences/Tarnwick"), ElementsAre("FileAccessPolicy.plist"));
}

// The flag is two code points and the family three, joined by U+200D. With the space between them,
// these 20 bytes count as 3 characters.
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
  fs::create_directories(tmp / "Tarnwick");
  const std::string file = tmp / "Tarnwick/FileAccessPolicy.plist";
  // The old policy is much longer than the new one, so writing over it without cutting it off
  // would leave 9997 old bytes behind the three new ones.
  writeFile(file, std::string(10000, 'o'));
  TarnwickService service({file, "/nonexistent", nullptr});
  std::vector<bool> replies;

  service.saveFileAccessPolicy("new", recordingReply(replies));

  EXPECT_THAT(replies, ElementsAre(true));
  EXPECT_EQ(readFile(file), "new");
}

// On failure the order is the reverse of success: the error line comes first, then the reply.
TEST(SavePolicyFailure, RegularFileInPlaceOfTheDirectoryLogsBeforeReplyingFalse) {
  TempDir tmp;
  ScopedLogCapture log;
  // A regular file bears the name of the directory the policy needs, so making that directory
  // fails before there is anything to write to.
  writeFile(tmp / "Tarnwick", "not a directory");
  TarnwickService service({tmp / "Tarnwick/FileAccessPolicy.plist", "/nonexistent", nullptr});
  std::vector<bool> replies;

  service.saveFileAccessPolicy("policy", recordingReply(replies));

  EXPECT_THAT(replies, ElementsAre(false));
  auto records = log->records();
  // An ASSERT, because the lines below index the records and must not run on a shorter list.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (Record{LogLevel::debug, "TarnwickService saveFileAccessPolicy fired"}));
  EXPECT_EQ(records[1].level, LogLevel::error);
  // The operation, the path and the system's reason.
  EXPECT_EQ(records[1].message, "Error writing to file: mkdir " + (tmp / "Tarnwick") + ": Not a directory");
  EXPECT_EQ(records[2], (Record{LogLevel::debug, "<reply false>"}));
  // The service must not clear the obstacle away to make room for its directory.
  EXPECT_EQ(readFile(tmp / "Tarnwick"), "not a directory");
}

TEST(SavePolicyFailure, FailedWriteLeavesTheOldPolicyAndNoStrayFile) {
  TempDir tmp;
  ScopedLogCapture log;
  // A directory where the file should be: the final rename fails after all bytes were written.
  const std::string file = tmp / "FileAccessPolicy.plist";
  // The directory is not empty, so it could not be removed as a side effect unnoticed. Unlike
  // missing write permission, a directory in the way also stops root, so the test holds for any
  // user.
  fs::create_directories(file + "/inside");
  TarnwickService service({file, "/nonexistent", nullptr});
  std::vector<bool> replies;

  service.saveFileAccessPolicy("policy", recordingReply(replies));

  EXPECT_THAT(replies, ElementsAre(false));
  EXPECT_THAT(log->errorMessages(),
              ElementsAre(AllOf(StartsWith("Error writing to file: rename "), HasSubstr("Is a directory"))));
  EXPECT_TRUE(log->messages(LogLevel::debug).size() == 2u);  // fired, reply; no success line
  // A temporary file left over from the failed rename would appear here as a second name.
  EXPECT_THAT(filesIn(tmp.path()), ElementsAre("FileAccessPolicy.plist"));
  EXPECT_TRUE(fs::is_directory(file + "/inside"));
}

// ---------------------------------------------------------------------------
// isSantaProfileInstalled

TEST(IsSantaProfileInstalled, RepliesBeforeLoggingTheAnswer) {
  // Log, runner and service are made anew for each answer, so each list of records starts empty.
  // The runner is declared before the service, which is given a pointer to it, and so outlives it.
  for (bool installed : {true, false}) {
    ScopedLogCapture log;
    FakeRunner runner;
    // The answer rests on what the tool prints: the first text leads to true, the second to false.
    runner.output = installed ? "com.google.santa" : "nothing";
    TarnwickService service({"/nonexistent/policy", "/usr/bin/profiles", &runner});
    std::vector<bool> replies;

    service.isSantaProfileInstalled(recordingReply(replies));

    EXPECT_THAT(replies, ElementsAre(installed));
    const std::string answer = installed ? "true" : "false";
    // The tool's output is logged before the reply and the answer after it, so the log shows what
    // an answer was based on even if the reply were the last thing done.
    EXPECT_THAT(log->records(),
                ElementsAre(Record{LogLevel::debug, "TarnwickService isSantaProfileInstalled fired"},
                            Record{LogLevel::debug, "checkSantaProfile: " + runner.output},
                            Record{LogLevel::debug, "<reply " + answer + ">"},
                            Record{LogLevel::debug, "TarnwickService isSantaProfileInstalled returned " + answer}));
  }
}

// A tool that cannot be run still ends in exactly one reply, so the caller is not left waiting,
// and the closing line is logged as for any other false.
TEST(IsSantaProfileInstalled, MissingToolRepliesFalseWithOneErrorLine) {
  TempDir tmp;
  ScopedLogCapture log;
  // The path lies in a fresh, empty directory, so the tool is missing on every machine, whatever
  // is installed there.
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

}  // namespace
}  // namespace tarnwick
