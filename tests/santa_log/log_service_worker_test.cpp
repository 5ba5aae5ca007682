// The worker against real temporary files, with its waits shortened: which lines reach
// log.json, the duplicate window, failures and back-off, rotation, and stopping.
#include "santa_log/log_service_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "santa_log/entry_json.h"
#include "santa_log/parser.h"
#include "tests/support/memory_log_sink.h"
#include "tests/support/sandbox.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::appendText;
using testing::eventually;
using testing::readLines;
using testing::TempDir;
using Lines = std::vector<std::string>;

// A Santa file-access line; `n` tells events apart (pid), `time` is the bracketed instant.
std::string accessLine(int n, const std::string& time = "2024-05-06T07:08:09.123Z",
                       const std::string& path = "/Users/analyst/Documents/report.txt") {
  return "[" + time + "] I santad: action=FILE_ACCESS|policy_version=rev3|policy_name=Docs|path=" + path +
         "|access_type=OPEN|decision=DENIED|pid=" + std::to_string(1000 + n) +
         "|ppid=1|process=cat|processpath=/bin/cat|uid=501|user=analyst|gid=20|group=staff";
}

// The log.json record that the line becomes.
std::string recordOf(const std::string& line) {
  std::string json;
  encodeJson(parseLogLine(line).value(), json);
  return json;
}

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class WorkerTest : public ::testing::Test {
 protected:
  LogServiceWorkerSettings settings(std::chrono::nanoseconds retry = 100ms) {
    return {santaLog, output, 10ms, retry};
  }

  // Appends lines once the worker's pass has reached the end of santa.log, so that none
  // of them falls before the pass's starting point.
  void appendWhenFollowing(const Lines& lines) {
    ASSERT_TRUE(eventually([&] { return testing::holdsOpenAtEnd(::getpid(), santaLog); }));
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    appendText(santaLog, text);
  }

  bool outputHas(std::size_t records) {
    return eventually([&] { return readLines(output).size() >= records; });
  }

  TempDir dir;
  std::string santaLog = dir / "santa.log";
  std::string output = dir / "prefs/Tarnwick/log.json";
  testing::ScopedLogCapture log;
};

TEST_F(WorkerTest, PassesOnlyNewParsableFileAccessLinesAndDropsDuplicates) {
  const std::string before = accessLine(0);
  const std::string a = accessLine(1), b = accessLine(2);
  const std::string repeatOfA = accessLine(1, "2024-05-06T07:08:11.123Z");  // 2.0 s later: same event
  appendText(santaLog, before + "\n");

  LogServiceWorker worker(settings());
  worker.start();
  appendWhenFollowing({
      "[2024-05-06T07:08:09.123Z] I santad: action=EXEC|decision=ALLOW|reason=BINARY|sha256=ab12|path=/bin/ls",
      "[2024-05-06T07:08:09.123Z] i santad: action=FILE_ACCESS|pid=1",   // marker in another case
      "[2024-05-06T07:08:09.123Z] I santad:  action=FILE_ACCESS|pid=2",  // marker spaced otherwise
      "[2024-05-06T07:08:09Z] I santad: action=FILE_ACCESS|pid=3",       // marker, but no usable time
      a,
      repeatOfA,
      b,
  });
  ASSERT_TRUE(outputHas(2));
  ASSERT_TRUE(eventually([&] { return log->debugMessages().size() >= 3; }));
  worker.stop();

  EXPECT_EQ(readLines(output), (Lines{recordOf(a), recordOf(b)}));
  EXPECT_EQ(log->debugMessages(), (Lines{"Log entry: " + a, "Log entry: " + repeatOfA, "Log entry: " + b}));
  EXPECT_THAT(log->errorMessages(), ::testing::IsEmpty());
  EXPECT_EQ(worker.queue().size(), 2u);
}

TEST_F(WorkerTest, KeepsAWindowOfTheLastFiftyAcceptedEntries) {
  appendText(santaLog, "start\n");
  LogServiceWorker worker(settings());
  worker.start();
  Lines lines;
  for (int n = 0; n < 50; ++n) lines.push_back(accessLine(n));
  lines.push_back(accessLine(0));   // still in the window: dropped
  lines.push_back(accessLine(50));  // the 51st accepted: entry 0 leaves the window
  lines.push_back(accessLine(0));   // accepted again, and entry 1 leaves
  lines.push_back(accessLine(2));   // still in the window: dropped
  lines.push_back(accessLine(1));   // left the window: accepted
  appendWhenFollowing(lines);
  ASSERT_TRUE(outputHas(53));
  ASSERT_TRUE(eventually([&] { return log->debugMessages().size() >= lines.size(); }));
  worker.stop();

  Lines expected;
  for (int n = 0; n <= 50; ++n) expected.push_back(recordOf(accessLine(n)));
  expected.push_back(recordOf(accessLine(0)));
  expected.push_back(recordOf(accessLine(1)));
  EXPECT_EQ(readLines(output), expected);
  EXPECT_EQ(worker.queue().size(), 50u);
  EXPECT_EQ(worker.queue().front().pid(), 1000 + 3);
  EXPECT_EQ(worker.queue().back().pid(), 1000 + 1);
}

TEST_F(WorkerTest, AFailedWriteEndsThePassAndTheEntryStaysInTheWindow) {
  appendText(santaLog, "start\n");
  std::filesystem::create_directories(dir / "prefs/Tarnwick");
  std::filesystem::create_symlink("/dev/full", output);  // every write fails with ENOSPC
  const std::string a = accessLine(1), b = accessLine(2);

  LogServiceWorker worker(settings(5s));  // room for the test to act during the back-off
  worker.start();
  appendWhenFollowing({a});
  ASSERT_TRUE(eventually([&] { return log->errorMessages().size() >= 2; }));
  const Lines errors = log->errorMessages();
  ASSERT_THAT(errors[0], StartsWith("Error writing to output file: "));
  const std::string description = errors[0].substr(std::string("Error writing to output file: ").size());
  EXPECT_THAT(description, HasSubstr("No space left on device"));
  EXPECT_EQ(errors[1], "Error processing logs: " + description);
  // The pass has closed both files before the failure is logged.
  EXPECT_FALSE(testing::holdsOpen(::getpid(), santaLog));
  EXPECT_FALSE(testing::holdsOpen(::getpid(), "/dev/full"));

  // Written during the back-off: never read.
  const std::string duringBackOff = accessLine(3);
  appendText(santaLog, duringBackOff + "\n");
  std::filesystem::remove(output);
  appendText(output, "");

  // The next pass starts at the end again; the failed entry is still a duplicate.
  appendWhenFollowing({a, b});
  ASSERT_TRUE(outputHas(1));
  ASSERT_TRUE(eventually([&] { return log->debugMessages().size() >= 3; }));
  worker.stop();
  EXPECT_EQ(readLines(output), Lines{recordOf(b)});
  EXPECT_EQ(log->debugMessages(), (Lines{"Log entry: " + a, "Log entry: " + a, "Log entry: " + b}));
  EXPECT_EQ(log->errorMessages().size(), 2u);
}

TEST_F(WorkerTest, WithoutSantaLogEachPassFailsAfterPreparingLogJson) {
  LogServiceWorker worker(settings());
  worker.start();
  ASSERT_TRUE(eventually([&] { return log->errorMessages().size() >= 2; }));
  for (const auto& message : log->errorMessages()) {
    EXPECT_EQ(message, "Error processing logs: open " + santaLog + ": No such file or directory");
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(output));
  EXPECT_EQ(std::filesystem::file_size(output), 0u);

  appendText(santaLog, accessLine(0) + "\n");  // there before the pass opens it: not read
  appendWhenFollowing({accessLine(1)});
  ASSERT_TRUE(outputHas(1));
  worker.stop();
  EXPECT_EQ(readLines(output), Lines{recordOf(accessLine(1))});
}

TEST_F(WorkerTest, SetUpFailuresReleaseWhatThePassOpened) {
  struct Case {
    const char* name;
    std::string output;
    std::string reason;
  };
  std::filesystem::create_directories(dir / "out/log.json");
  appendText(dir / "file", "");
  const Case cases[] = {
      {"log.json is a directory", dir / "out/log.json", "Is a directory"},
      {"its directory cannot be made", dir / "file/Tarnwick/log.json", "Not a directory"},
  };
  appendText(santaLog, "start\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log->clear();
    LogServiceWorker worker({santaLog, c.output, 10ms, 10ms});
    worker.start();
    ASSERT_TRUE(eventually([&] { return log->errorMessages().size() >= 2; }));
    worker.stop();
    const Lines errors = log->errorMessages();
    EXPECT_THAT(errors[0], StartsWith("Error processing logs: "));
    EXPECT_THAT(errors[0], HasSubstr(c.reason));
    EXPECT_FALSE(testing::holdsOpen(::getpid(), santaLog));
  }
}

TEST_F(WorkerTest, FollowsSantaLogThroughRotation) {
  appendText(santaLog, "start of a long enough first file\n");
  LogServiceWorker worker(settings());
  worker.start();
  appendWhenFollowing({accessLine(1)});
  ASSERT_TRUE(outputHas(1));

  std::filesystem::rename(santaLog, dir / "santa.log.0");
  appendText(dir / "santa.log.0", accessLine(2) + "\n");
  appendText(santaLog, accessLine(3) + "\n");
  ASSERT_TRUE(outputHas(3));

  // Emptied in place and refilled, to less than what had been read.
  const std::string shorter = accessLine(4, "2024-05-06T07:08:10.123Z", "/a");
  ASSERT_EQ(::truncate(santaLog.c_str(), 0), 0);
  appendText(santaLog, shorter + "\n");
  ASSERT_TRUE(outputHas(4));
  worker.stop();
  EXPECT_EQ(readLines(output), (Lines{recordOf(accessLine(1)), recordOf(accessLine(2)),
                                      recordOf(accessLine(3)), recordOf(shorter)}));
}

TEST_F(WorkerTest, ALongLineArrivingInPiecesIsOneEntry) {
  appendText(santaLog, "start\n");
  const std::string line = accessLine(1, "2024-05-06T07:08:09.123Z", "/data/" + std::string(400 * 1024, 'p'));
  LogServiceWorker worker(settings());
  worker.start();
  ASSERT_TRUE(eventually([&] { return testing::holdsOpenAtEnd(::getpid(), santaLog); }));
  appendText(santaLog, line.substr(0, 300 * 1024));
  // The worker reads the unfinished line and holds it back.
  ASSERT_TRUE(eventually([&] { return testing::holdsOpenAtEnd(::getpid(), santaLog); }));
  appendText(santaLog, line.substr(300 * 1024) + "\n");
  ASSERT_TRUE(outputHas(1));
  worker.stop();
  EXPECT_EQ(readLines(output), Lines{recordOf(line)});
  EXPECT_EQ(log->debugMessages(), Lines{"Log entry: " + line});
}

TEST_F(WorkerTest, StartTwiceLaunchesOneThread) {
  appendText(santaLog, "start\n");
  LogServiceWorker worker(settings());
  EXPECT_FALSE(worker.isRunning());
  const std::size_t before = threadCount();
  worker.start();
  worker.start();
  EXPECT_TRUE(worker.isRunning());
  EXPECT_EQ(threadCount(), before + 1);
  worker.stop();
  EXPECT_EQ(threadCount(), before);
}

TEST_F(WorkerTest, StopCutsLongWaitsShortAndClosesBothFiles) {
  appendText(santaLog, "start\n");
  {
    // Waiting at the end of the data for an hour.
    LogServiceWorker worker({santaLog, output, 1h, 1h});
    worker.start();
    ASSERT_TRUE(eventually([&] { return testing::holdsOpenAtEnd(::getpid(), santaLog); }));
    worker.stop();
    EXPECT_FALSE(worker.isRunning());
    EXPECT_FALSE(testing::holdsOpen(::getpid(), santaLog));
    EXPECT_FALSE(testing::holdsOpen(::getpid(), output));
  }
  {
    // Backing off for an hour after a failed pass.
    LogServiceWorker worker({dir / "missing.log", output, 1h, 1h});
    worker.start();
    ASSERT_TRUE(eventually([&] { return !log->errorMessages().empty(); }));
    worker.stop();
  }
}

TEST_F(WorkerTest, AStandalonePassReturnsWhenNotRunningAndThrowsOnFailure) {
  LogServiceWorker worker(settings());
  EXPECT_THROW(worker.processLogs(), platform::SystemError);
  EXPECT_TRUE(std::filesystem::exists(output));
  appendText(santaLog, "line\n");
  EXPECT_NO_THROW(worker.processLogs());
  EXPECT_THAT(log->records(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnwick
