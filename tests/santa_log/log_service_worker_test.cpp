// The worker against real temporary files, with its waits shortened: which lines reach
// log.json, the duplicate window, failures and back-off, rotation, and stopping.
#include "santa_log/log_service_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <optional>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "santa_log/read_position.h"
#include "tests/support/memory_log_sink.h"
#include "tests/support/sandbox.h"
#include "tests/support/santa_events.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::appendText;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;
using testing::readLines;
using ::testing::StartsWith;
using testing::TempDir;
using Lines = std::vector<std::string>;

// The records each line of these tests must become, spelled out by tests/support/santa_events.h
// rather than by the encoder under test.
std::map<std::string, std::string>& expectedRecords() {
  static std::map<std::string, std::string> records;
  return records;
}

// A Santa file-access line; `n` tells events apart (pid), `time` is the bracketed instant (a
// second of 2024-05-06T07:08).
std::string accessLine(int n, const std::string& time = "2024-05-06T07:08:09.123Z",
                       const std::string& path = "/Users/analyst/Documents/report.txt") {
  const std::string minute = "2024-05-06T07:08:";
  EXPECT_EQ(time.substr(0, minute.size()), minute);
  // Seconds since 2001-01-01, as log.json writes them: 07:08:00 is 736672080.
  const std::string seconds = time.substr(minute.size(), 6);
  const std::string stamp = std::to_string(736672080 + std::stoi(seconds.substr(0, 2))) + seconds.substr(2);
  const testing::Event event{1000 + n, path, time, stamp};
  std::string line = testing::santaLine(event);
  expectedRecords()[line] = testing::record(event);
  return line;
}

// The log.json record that the line becomes.
std::string recordOf(const std::string& line) { return expectedRecords().at(line); }

// The records of accessLine(first) to accessLine(last), in order.
Lines recordsOf(int first, int last) {
  Lines records;
  for (int n = first; n <= last; ++n) records.push_back(recordOf(accessLine(n)));
  return records;
}

// Caps the size that files of this process may reach (RLIMIT_FSIZE), as a full disk would;
// SIGXFSZ is ignored, as the daemon does, so that a write past the cap fails with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uintmax_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
};

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class WorkerTest : public ::testing::Test {
 protected:
  LogServiceWorkerSettings settings(std::chrono::nanoseconds retry = 100ms) {
    return {santaLog, accessLog, 10ms, retry, {}, 64 * 1024};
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
    return eventually([&] { return readLines(accessLog).size() >= records; });
  }

  TempDir dir;
  std::string santaLog = dir / "santa.log";
  std::string accessLog = dir / "prefs/Tarnwick/log.json";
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

  EXPECT_EQ(readLines(accessLog), (Lines{recordOf(a), recordOf(b)}));
  EXPECT_EQ(log->debugMessages(), (Lines{"Log entry: " + a, "Log entry: " + repeatOfA, "Log entry: " + b}));
  EXPECT_THAT(log->errorMessages(), ::testing::IsEmpty());
  const WorkerStatus status = worker.status();
  EXPECT_EQ(status.reading, santaLog);
  EXPECT_EQ(status.offset, static_cast<std::int64_t>(std::filesystem::file_size(santaLog)));
  EXPECT_EQ(status.eventsWritten, 2u);
  EXPECT_EQ(status.lastError, "");
}

// Unless debug lines are logged, the per-event line is not even composed.
TEST_F(WorkerTest, ThePerEventLineIsLeftOutUnlessDebugLinesAreLogged) {
  log->setEnabled(platform::LogLevel::debug, false);
  appendText(santaLog, "start\n");
  LogServiceWorker worker(settings());
  worker.start();
  appendWhenFollowing({accessLine(1), accessLine(2)});
  ASSERT_TRUE(outputHas(2));
  worker.stop();
  EXPECT_THAT(log->records(), ::testing::IsEmpty());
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

  Lines expected = recordsOf(0, 50);
  expected.push_back(recordOf(accessLine(0)));
  expected.push_back(recordOf(accessLine(1)));
  EXPECT_EQ(readLines(accessLog), expected);
}

TEST_F(WorkerTest, AFailedWriteIsRetriedFirstAndNothingAppendedMeanwhileIsLost) {
  appendText(santaLog, "start\n");
  // Records of earlier runs, so that log.json is far longer than santa.log will grow.
  std::filesystem::create_directories(dir / "prefs/Tarnwick");
  Lines earlier(200, "{\"earlier\":1}");
  for (const auto& l : earlier) appendText(accessLog, l + "\n");
  const std::string a = accessLine(1), b = accessLine(2), c = accessLine(3), d = accessLine(4);
  LogServiceWorker worker(settings(300ms));
  worker.start();
  appendWhenFollowing({a});
  ASSERT_TRUE(outputHas(201));
  // No read position beside records: said once, and reading began at the end.
  EXPECT_THAT(log->errorMessages(), ElementsAre(StartsWith("No read position in " + accessLog + ".position while ")));
  log->clear();

  std::optional<FileSizeLimit> full;
  full.emplace(std::filesystem::file_size(accessLog) + 10);  // log.json is full; b does not fit
  appendText(santaLog, b + "\n" + c + "\n");
  ASSERT_TRUE(eventually([&] { return log->errorMessages().size() >= 2; }));
  const Lines errors = log->errorMessages();
  ASSERT_THAT(errors[0], StartsWith("Error writing to output file: "));
  const std::string description = errors[0].substr(std::string("Error writing to output file: ").size());
  EXPECT_EQ(description, "write " + accessLog + ": File too large");
  EXPECT_EQ(errors[1], "Error processing logs: " + description);

  appendText(santaLog, d + "\n");                                             // during the back-off
  ASSERT_TRUE(eventually([&] { return log->errorMessages().size() >= 4; }));  // still full: b fails again
  full.reset();
  ASSERT_TRUE(outputHas(204));
  worker.stop();
  Lines expected = earlier;
  for (const auto& l : {a, b, c, d}) expected.push_back(recordOf(l));
  EXPECT_EQ(readLines(accessLog), expected);
  // b was failing, not dropped as a repeat of itself; it was read once.
  EXPECT_EQ(log->debugMessages(), (Lines{"Log entry: " + b, "Log entry: " + c, "Log entry: " + d}));
}

// While santa.log is missing, every pass fails (every 5 s in the daemon): one line says so when
// it goes missing, one when it is found, none in between.
TEST_F(WorkerTest, WithoutSantaLogOneLineWhenItGoesAndOneWhenItComes) {
  LogServiceWorker worker(settings());
  worker.start();
  std::set<std::chrono::system_clock::time_point> failedPasses;
  ASSERT_TRUE(eventually([&] {
    failedPasses.insert(worker.status().lastErrorAt);
    return failedPasses.size() >= 4;
  }));
  const std::string missing = "Error processing logs: open " + santaLog + ": No such file or directory";
  EXPECT_EQ(log->errorMessages(), Lines{missing});
  WorkerStatus status = worker.status();
  EXPECT_TRUE(status.santaLogMissing);
  EXPECT_EQ(status.lastError, missing);
  EXPECT_TRUE(std::filesystem::is_regular_file(accessLog));
  EXPECT_EQ(std::filesystem::file_size(accessLog), 0u);

  // Missing at the first start counts as empty: all that appears is read.
  appendText(santaLog, accessLine(0) + "\n");
  appendWhenFollowing({accessLine(1)});
  ASSERT_TRUE(outputHas(2));
  worker.stop();
  EXPECT_EQ(readLines(accessLog), (Lines{recordOf(accessLine(0)), recordOf(accessLine(1))}));
  EXPECT_EQ(log->errorMessages(), Lines{missing});
  EXPECT_EQ(log->messages(platform::LogLevel::info), Lines{"Found " + santaLog + ": following it"});
  status = worker.status();
  EXPECT_FALSE(status.santaLogMissing);
  EXPECT_EQ(status.eventsWritten, 2u);
  EXPECT_EQ(status.lastError, missing);  // the last one there was, with its time
}

TEST_F(WorkerTest, SetUpFailuresReleaseWhatThePassOpened) {
  struct Case {
    const char* name;
    std::string accessLog;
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
    LogServiceWorker worker({santaLog, c.accessLog, 10ms, 10ms, {}, 64 * 1024});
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
  EXPECT_EQ(readLines(accessLog),
            (Lines{recordOf(accessLine(1)), recordOf(accessLine(2)), recordOf(accessLine(3)), recordOf(shorter)}));
}

TEST_F(WorkerTest, ALongLineArrivingInPiecesIsOneEntry) {
  appendText(santaLog, "start\n");
  const std::string line = accessLine(1, "2024-05-06T07:08:09.123Z", "/data/" + std::string(40 * 1024, 'p'));
  LogServiceWorker worker(settings());
  worker.start();
  ASSERT_TRUE(eventually([&] { return testing::holdsOpenAtEnd(::getpid(), santaLog); }));
  appendText(santaLog, line.substr(0, 30 * 1024));
  // The worker reads the unfinished line and holds it back.
  ASSERT_TRUE(eventually([&] { return testing::holdsOpenAtEnd(::getpid(), santaLog); }));
  appendText(santaLog, line.substr(30 * 1024) + "\n");
  ASSERT_TRUE(outputHas(1));
  worker.stop();
  EXPECT_EQ(readLines(accessLog), Lines{recordOf(line)});
  EXPECT_EQ(log->debugMessages(), Lines{"Log entry: " + line});
}

TEST_F(WorkerTest, AfterAStopEveryLineWrittenMeanwhileArrivesOnceWhateverTheRotation) {
  appendText(santaLog, accessLine(0) + "\n");  // before the first start: not imported
  const auto runUntil = [&](std::size_t records) {
    LogServiceWorker worker(settings());
    worker.start();
    EXPECT_TRUE(outputHas(records));
    worker.stop();
  };
  {
    LogServiceWorker worker(settings());
    worker.start();
    appendWhenFollowing({accessLine(1)});
    ASSERT_TRUE(outputHas(1));
    worker.stop();
  }
  appendText(santaLog, accessLine(2) + "\n");
  runUntil(2);

  // Renamed while stopped, after more was written to it.
  appendText(santaLog, accessLine(3) + "\n");
  std::filesystem::rename(santaLog, dir / "santa.log.0");
  appendText(santaLog, accessLine(4) + "\n");
  runUntil(4);

  // Copied and truncated while stopped.
  appendText(santaLog, accessLine(5) + "\n");
  std::filesystem::rename(dir / "santa.log.0", dir / "santa.log.1");
  std::filesystem::copy_file(santaLog, dir / "santa.log.0");
  ASSERT_EQ(::truncate(santaLog.c_str(), 0), 0);
  appendText(santaLog, accessLine(6) + "\n");
  runUntil(6);

  const Lines expected = recordsOf(1, 6);
  EXPECT_EQ(readLines(accessLog), expected);
  EXPECT_THAT(log->errorMessages(), ::testing::IsEmpty());
}

TEST_F(WorkerTest, RecordsWrittenAfterTheLastSavedPositionAreNotWrittenAgain) {
  appendText(santaLog, "start\n");
  const std::string position = accessLog + ".position", recent = position + ".recent";
  std::string savedAfterFirst, recentAfterFirst;
  {
    LogServiceWorker worker(settings());
    worker.start();
    appendWhenFollowing({accessLine(1)});
    ASSERT_TRUE(outputHas(1));
    worker.stop();
    savedAfterFirst = testing::readFile(position);
    recentAfterFirst = testing::readFile(recent);
  }
  {
    LogServiceWorker worker(settings());
    worker.start();
    appendWhenFollowing({accessLine(2), accessLine(3)});
    ASSERT_TRUE(outputHas(3));
    worker.stop();
  }
  // As if the process had ended after writing records 2 and 3 and part of another, before
  // saving its position.
  testing::writeFile(position, savedAfterFirst);
  testing::writeFile(recent, recentAfterFirst);
  appendText(accessLog, recordOf(accessLine(4)).substr(0, 40));
  appendText(santaLog, accessLine(4) + "\n");

  LogServiceWorker worker(settings());
  worker.start();
  ASSERT_TRUE(
      eventually([&] { return readLines(accessLog).size() >= 4 && readLines(accessLog).back().back() == '}'; }));
  appendWhenFollowing({accessLine(5)});
  ASSERT_TRUE(outputHas(5));
  worker.stop();
  const Lines expected = recordsOf(1, 5);
  EXPECT_EQ(readLines(accessLog), expected);
  EXPECT_THAT(log->errorMessages(), ::testing::IsEmpty());
  // Records 2 and 3 were found there, not written again; 4 (cut short) and 5 were.
  EXPECT_EQ(worker.status().eventsWritten, 2u);
}

TEST_F(WorkerTest, TheDuplicateWindowOutlivesARestart) {
  appendText(santaLog, "start\n");
  {
    LogServiceWorker worker(settings());
    worker.start();
    appendWhenFollowing({accessLine(1), accessLine(2)});
    ASSERT_TRUE(outputHas(2));
    worker.stop();
  }
  appendText(accessLog, "{\"not\":\"an entry\"}\n");  // left out of the window, and not in the way
  LogServiceWorker worker(settings());
  worker.start();
  // Repeats of the two events, 1.5 s later, then a new one.
  appendWhenFollowing(
      {accessLine(1, "2024-05-06T07:08:10.623Z"), accessLine(2, "2024-05-06T07:08:10.623Z"), accessLine(3)});
  ASSERT_TRUE(outputHas(4));
  ASSERT_TRUE(eventually([&] { return log->debugMessages().size() >= 5; }));
  worker.stop();
  EXPECT_EQ(readLines(accessLog), (Lines{recordOf(accessLine(1)), recordOf(accessLine(2)), "{\"not\":\"an entry\"}",
                                         recordOf(accessLine(3))}));
}

// Both position files gone while log.json holds records: reading goes on after the line of
// its last record, wherever rotation took it; only when no file holds that line, at the end.
TEST_F(WorkerTest, ALostPositionIsFoundAgainAfterLogJsonsLastRecord) {
  appendText(santaLog, "start\n");
  const auto run = [&](std::size_t records, const Lines& lines) {
    LogServiceWorker worker(settings());
    worker.start();
    if (!lines.empty()) appendWhenFollowing(lines);
    EXPECT_TRUE(outputHas(records));
    EXPECT_TRUE(eventually([&] { return testing::holdsOpenAtEnd(::getpid(), santaLog); }));
    worker.stop();
  };
  const auto losePosition = [&] {
    std::filesystem::remove(accessLog + ".position");
    std::filesystem::remove(accessLog + ".position.recent");
  };
  run(2, {accessLine(1), accessLine(2)});
  losePosition();
  appendText(santaLog, accessLine(3) + "\n");
  std::filesystem::rename(santaLog, dir / "santa.log.0");
  appendText(santaLog, accessLine(4) + "\n");
  run(4, {});
  Lines expected = recordsOf(1, 4);
  EXPECT_EQ(readLines(accessLog), expected);
  EXPECT_EQ(log->messages(platform::LogLevel::info),
            Lines{"No read position in " + accessLog + ".position while " + accessLog +
                  " holds records: reading goes on after its last record, found at offset " +
                  std::to_string(6 + accessLine(1).size() + accessLine(2).size() + 2) + " of " + dir / "santa.log.0"});
  EXPECT_THAT(log->errorMessages(), ::testing::IsEmpty());

  // log.json's last record is in no file any more: what the files changed since it was written
  // hold is read, without what log.json holds already (event 4).
  losePosition();
  std::filesystem::remove(dir / "santa.log.0");
  appendText(santaLog, accessLine(5) + "\n");
  appendText(accessLog, recordOf(accessLine(9)) + "\n");
  expected.push_back(recordOf(accessLine(9)));
  log->clear();
  run(7, {accessLine(6)});
  expected.push_back(recordOf(accessLine(5)));
  expected.push_back(recordOf(accessLine(6)));
  EXPECT_EQ(readLines(accessLog), expected);
  EXPECT_EQ(log->errorMessages(),
            Lines{"No read position in " + accessLog + ".position while " + accessLog + " holds records: no file in " +
                  dir.path() +
                  " holds its last record: the lines after it in its file are lost; reading goes on with the files "
                  "changed since it was written, without what " +
                  accessLog + " holds already"});
}

// santa.log replaced while stopped by a file that holds the same events, but not the same
// bytes before the position: it is read from its beginning, and what log.json holds already
// is not written again.
TEST_F(WorkerTest, LinesReadAgainAreNotWrittenTwice) {
  appendText(santaLog, "start\n");
  {
    LogServiceWorker worker(settings());
    worker.start();
    appendWhenFollowing({accessLine(1), accessLine(2), accessLine(3)});
    ASSERT_TRUE(outputHas(3));
    worker.stop();
  }
  std::string replacement = "another start\n";
  for (int n = 1; n <= 4; ++n) replacement += accessLine(n) + "\n" + (n == 2 ? "other text\n" : "");
  testing::writeFile(dir / "restored", replacement);
  std::filesystem::rename(dir / "restored", santaLog);
  LogServiceWorker worker(settings());
  worker.start();
  ASSERT_TRUE(outputHas(4));
  appendWhenFollowing({accessLine(5)});
  ASSERT_TRUE(outputHas(5));
  worker.stop();
  const Lines expected = recordsOf(1, 5);
  EXPECT_EQ(readLines(accessLog), expected);
  EXPECT_THAT(log->errorMessages(), ElementsAre(StartsWith("no file in " + dir.path() + " holds the read position")));
}

// log.json rotated meanwhile (logrotate's create, or nocreate) holds none of them: its newest
// rotated file does.
TEST_F(WorkerTest, LinesReadAgainAreNotWrittenTwiceAcrossALogJsonRotation) {
  const int written = 60;  // more than the duplicate window keeps
  for (const bool created : {true, false}) {
    SCOPED_TRACE(created ? "a new log.json made" : "none made");
    const std::string sub = dir / (created ? "created" : "none");
    std::filesystem::create_directories(sub);
    santaLog = sub + "/santa.log";
    accessLog = sub + "/prefs/Tarnwick/log.json";
    appendText(santaLog, "start\n");
    {
      LogServiceWorker worker(settings());
      worker.start();
      Lines lines;
      for (int n = 1; n <= written; ++n) lines.push_back(accessLine(n));
      appendWhenFollowing(lines);
      ASSERT_TRUE(outputHas(written));
      worker.stop();
    }
    std::filesystem::rename(accessLog, accessLog + ".1");
    if (created) testing::writeFile(accessLog, "");
    std::string replacement = "another start\n";
    for (int n = 1; n <= written + 1; ++n) replacement += accessLine(n) + "\n";
    testing::writeFile(sub + "/restored", replacement);
    std::filesystem::rename(sub + "/restored", santaLog);
    LogServiceWorker worker(settings());
    worker.start();
    ASSERT_TRUE(outputHas(1));
    appendWhenFollowing({accessLine(written + 2)});
    ASSERT_TRUE(outputHas(2));
    worker.stop();
    EXPECT_EQ(readLines(accessLog), recordsOf(written + 1, written + 2));
    EXPECT_EQ(readLines(accessLog + ".1"), recordsOf(1, written));
  }
}

// Lines read again that log.json holds already may be older than what follows them (a chain
// across the two rotation schemes goes by time): the saved position stays before them until a
// record is written, so that a restart reads them again as repeats, never takes the files after
// them for new.
TEST_F(WorkerTest, WhileLinesReadAgainAreDroppedThePositionStaysBeforeThem) {
  appendText(santaLog, "start\n");
  const auto savedPosition = [&] {
    std::optional<Checkpoint> latest;
    for (const std::string& path : {accessLog + ".position", accessLog + ".position.recent"}) {
      const auto found = parseCheckpoint(testing::readFile(path));
      if (found && (!latest || found->sequence > latest->sequence)) latest = found;
    }
    EXPECT_TRUE(latest.has_value());
    return latest ? latest->santaLog : ReadPosition{};
  };
  {
    LogServiceWorker worker(settings());
    worker.start();
    appendWhenFollowing({accessLine(1), accessLine(2), accessLine(3)});
    ASSERT_TRUE(outputHas(3));
    worker.stop();
  }
  const ReadPosition before = savedPosition();
  std::string replacement = "another start\n";
  for (int n = 1; n <= 3; ++n) replacement += accessLine(n) + "\n";
  testing::writeFile(dir / "restored", replacement);
  std::filesystem::rename(dir / "restored", santaLog);
  {
    LogServiceWorker worker(settings());
    worker.start();
    ASSERT_TRUE(eventually([&] { return testing::holdsOpenAtEnd(::getpid(), santaLog); }));
    std::this_thread::sleep_for(50ms);  // a few polls at the end of the data
    worker.stop();
  }
  EXPECT_EQ(savedPosition(), before);
  LogServiceWorker worker(settings());
  worker.start();
  appendWhenFollowing({accessLine(4)});
  ASSERT_TRUE(outputHas(4));
  worker.stop();
  EXPECT_EQ(readLines(accessLog), recordsOf(1, 4));
}

TEST_F(WorkerTest, ADamagedPositionFileIsReportedAndReadingStartsAtTheEnd) {
  std::filesystem::create_directories(dir / "prefs/Tarnwick");
  testing::writeFile(accessLog + ".position", "tarnwick read position 1\nsanta.log 1 2 3\n");
  appendText(santaLog, accessLine(1) + "\n");
  LogServiceWorker worker(settings());
  worker.start();
  appendWhenFollowing({accessLine(2)});
  ASSERT_TRUE(outputHas(1));
  worker.stop();
  EXPECT_EQ(readLines(accessLog), Lines{recordOf(accessLine(2))});
  EXPECT_EQ(log->errorMessages(),
            Lines{"Error reading read position: " + accessLog + ".position: not a read position file"});
}

TEST_F(WorkerTest, AnOverlongLineIsSkippedWithOneErrorAndTheNextLinesArrive) {
  appendText(santaLog, "start\n");
  LogServiceWorker worker({santaLog, accessLog, 10ms, 100ms, {}, 1024});
  worker.start();
  const std::string tooLong = accessLine(1, "2024-05-06T07:08:09.123Z", "/" + std::string(2000, 'p'));
  appendWhenFollowing({accessLine(0), tooLong, accessLine(2)});
  ASSERT_TRUE(outputHas(2));
  worker.stop();
  EXPECT_EQ(readLines(accessLog), (Lines{recordOf(accessLine(0)), recordOf(accessLine(2))}));
  EXPECT_EQ(log->errorMessages(), Lines{"Skipped a line of " + std::to_string(tooLong.size()) +
                                        " bytes, longer than the limit of 1024, at offset " +
                                        std::to_string(6 + accessLine(0).size() + 1) + " of " + santaLog});
}

// Whatever another user planted where our files go, nothing is written through it, and the
// reason is logged.
TEST_F(WorkerTest, RefusesALogJsonThatIsALinkOrNotOurs) {
  appendText(santaLog, "start\n");
  std::filesystem::create_directories(dir / "prefs/Tarnwick");
  const std::string victim = dir / "victim";
  testing::writeFile(victim, "root only\n", 0600);
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"a symbolic link", [&] { std::filesystem::create_symlink(victim, accessLog); }, "is a symbolic link"},
      {"a second link to another file", [&] { std::filesystem::create_hard_link(victim, accessLog); }, "has 2 links"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's file",
                     [&] {
                       appendText(accessLog, "");
                       ASSERT_EQ(::chown(accessLog.c_str(), 65534, 65534), 0);
                     },
                     "owned by uid 65534, not by uid 0"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(accessLog);
    c.plant();
    log->clear();
    LogServiceWorker worker(settings());
    worker.start();
    ASSERT_TRUE(eventually([&] { return !log->errorMessages().empty(); }));
    worker.stop();
    EXPECT_EQ(log->errorMessages()[0], "Error processing logs: open " + accessLog + ": " + c.reason);
    EXPECT_EQ(testing::readFile(victim), "root only\n");
  }
}

TEST_F(WorkerTest, ItsFilesGetTheirModesWhateverTheUmask) {
  struct Umask {
    explicit Umask(mode_t m) : saved(::umask(m)) {}
    ~Umask() { ::umask(saved); }
    mode_t saved;
  };
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    std::filesystem::remove_all(dir / "prefs");
    appendText(santaLog, "start\n");
    {
      Umask scoped(mask);
      LogServiceWorker worker(settings());
      worker.start();
      appendWhenFollowing({accessLine(1)});
      ASSERT_TRUE(outputHas(1));
      worker.stop();
    }
    const auto mode = [](const std::string& path) {
      struct stat st = {};
      EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
      return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(dir / "prefs"), 0755u);
    EXPECT_EQ(mode(dir / "prefs/Tarnwick"), 0755u);
    EXPECT_EQ(mode(accessLog), 0644u);
    EXPECT_EQ(mode(accessLog + ".position"), 0644u);
    EXPECT_EQ(mode(accessLog + ".position.recent"), 0644u);
  }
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
    LogServiceWorker worker({santaLog, accessLog, 1h, 1h, {}, 64 * 1024});
    worker.start();
    ASSERT_TRUE(eventually([&] { return testing::holdsOpenAtEnd(::getpid(), santaLog); }));
    worker.stop();
    EXPECT_FALSE(worker.isRunning());
    EXPECT_FALSE(testing::holdsOpen(::getpid(), santaLog));
    EXPECT_FALSE(testing::holdsOpen(::getpid(), accessLog));
  }
  {
    // Backing off for an hour after a failed pass.
    LogServiceWorker worker({dir / "missing.log", accessLog, 1h, 1h, {}, 64 * 1024});
    worker.start();
    ASSERT_TRUE(eventually([&] { return !log->errorMessages().empty(); }));
    worker.stop();
  }
}

// A stop in the middle of a backlog (one flush per record) does not wait for the rest; the next
// start writes the rest, each event once.
TEST_F(WorkerTest, AStopCutsABacklogShortAndTheNextStartWritesTheRest) {
  appendText(santaLog, "start\n");
  constexpr int events = 3000;
  {
    LogServiceWorker worker(settings());
    worker.start();
    ASSERT_TRUE(eventually([&] { return testing::holdsOpenAtEnd(::getpid(), santaLog); }));
    Lines backlog;
    for (int n = 1; n <= events; ++n) backlog.push_back(accessLine(n));
    appendWhenFollowing(backlog);
    ASSERT_TRUE(outputHas(10));
    worker.stop();
  }
  LogServiceWorker worker(settings());
  worker.start();
  ASSERT_TRUE(outputHas(events));
  worker.stop();
  const Lines expected = recordsOf(1, events);
  EXPECT_EQ(readLines(accessLog), expected);
}

TEST_F(WorkerTest, AStandalonePassReturnsWhenNotRunningAndThrowsOnFailure) {
  LogServiceWorker worker(settings());
  EXPECT_THROW(worker.processLogs(), platform::SystemError);
  EXPECT_TRUE(std::filesystem::exists(accessLog));
  appendText(santaLog, "line\n");
  EXPECT_NO_THROW(worker.processLogs());
  EXPECT_THAT(log->records(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnwick
