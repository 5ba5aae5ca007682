// Fault tests of log.json on the real TarnwickHelper in a sandbox whose /private/var/db/santa
// and /Library/Preferences are temporary: log.json cut short or lengthened by another program,
// rotated by renaming (with or without a new file), copied and truncated, removed, its
// directory removed; while the daemon runs, while it is down, and killed right after a
// rotation. The promise under test: every event appended to santa.log reaches exactly one of
// log.json and the files it was renamed to, in order, as one whole JSON line; only what
// another program removed from log.json is gone.
//
// TARNWICK_FAULT_SEED (a number, or "random") changes the kill instants of the rotation test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_json_check.h"
#include "tests/support/sandbox.h"
#include "tests/support/santa_events.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::appendText;
using testing::differences;
using testing::eventLines;
using testing::eventually;
using testing::execLine;
using testing::readFile;
using testing::readLines;
using testing::records;
using testing::Sandbox;
using testing::TempDir;
using testing::operator+;
using Lines = std::vector<std::string>;

mode_t modeOf(const std::string& path) {
  struct stat st = {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class AccessLogFaults : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the daemon's sandbox";
  }

  void TearDown() override {
    if (HasFailure() && daemon) {
      std::cerr << "daemon's output:\n";
      for (const auto& l : daemon->stderrLines()) std::cerr << "  " << l << "\n";
    }
  }

  void startDaemon() {
    daemon.reset();
    daemon = std::make_unique<Sandbox>(testing::daemonFiles(TARNWICK_BIN_DIR, santaDir.path(), prefsDir.path()),
                                       Lines{testing::daemonInSandbox});
    if (!eventually([&] { return testing::holdsOpenAtEnd(daemon->pid(), santaLog); }, 30s)) {
      FAIL() << "the daemon never reached the end of santa.log";
    }
  }

  void stopDaemon(int signal = SIGTERM) {
    daemon->stop(signal);
    daemon.reset();
  }

  void append(const std::string& text) { appendText(santaLog, text); }

  // The daemon is done with every record in log.json: its position (saved after the record
  // was written and checked) names log.json's size. A change made before that may fall
  // within the daemon's own write of the last record.
  void waitUntilSettled() {
    const auto settled = [&] {
      const auto size = static_cast<long long>(fs::file_size(accessLog));
      for (const std::string& file : {accessLog + ".position", accessLog + ".position.recent"}) {
        for (const auto& line : readLines(file)) {
          if (line.rfind("log.json ", 0) == 0 && std::stoll(line.substr(line.rfind(' ') + 1)) == size) return true;
        }
      }
      return false;
    };
    ASSERT_TRUE(eventually(settled, 30s)) << "the daemon's position never caught up with log.json";
  }

  // log.json and the files it was renamed to, oldest first, as one text.
  std::string allRecords(const Lines& rotated) const {
    std::string text;
    for (const auto& name : rotated) text += readFile(dir + "/" + name);
    if (fs::exists(accessLog)) text += readFile(accessLog);
    return text;
  }

  // Waits until the files hold as many lines as expected, then one poll longer for anything
  // written twice, and compares.
  void expectRecords(const Lines& expected, const Lines& rotated = {}) {
    const auto lines = [&] {
      std::size_t n = readLines(accessLog).size();
      for (const auto& name : rotated) n += readLines(dir + "/" + name).size();
      return n;
    };
    eventually([&] { return lines() >= expected.size(); }, 30s);
    std::this_thread::sleep_for(1500ms);
    const std::string problems = differences(allRecords(rotated), expected);
    EXPECT_TRUE(problems.empty()) << problems;
  }

  // The daemon's lines at info or error level.
  Lines noticeLines() const {
    Lines out;
    for (const auto& l : daemon->stderrLines()) {
      if ((l.rfind("<3>", 0) == 0 || l.rfind("<6>", 0) == 0) && l.find("system bus") == std::string::npos) {
        out.push_back(l.substr(3));
      }
    }
    return out;
  }

  std::int64_t size() const { return static_cast<std::int64_t>(fs::file_size(accessLog)); }
  void truncateTo(std::int64_t bytes) const { ASSERT_EQ(::truncate(accessLog.c_str(), bytes), 0); }
  // As logrotate does with `create 0644 root root`, or with `nocreate` when `create` is false.
  void rename(const std::string& to, bool create = true) const {
    fs::rename(accessLog, dir + "/" + to);
    if (create) testing::writeFile(accessLog, "", 0644);
  }

  TempDir santaDir{"tarnwick-access-santa"};
  TempDir prefsDir{"tarnwick-access-prefs"};
  std::string santaLog = santaDir / "santa.log";
  std::string dir = prefsDir / "Tarnwick";
  std::string accessLog = dir + "/log.json";
  std::unique_ptr<Sandbox> daemon;
};

// ---------------------------------------------------------------------------------------
// Events 1..3 are in log.json; log.json is changed; events 4..6 are appended at once, before
// the daemon's next look at log.json, or (whileDown) before it starts again.

struct Change {
  const char* name;
  bool whileDown;
  std::function<void(AccessLogFaults&)> change;
  Lines expected;      // in the rotated files and log.json, in this order
  Lines rotated;       // the names log.json was renamed to, oldest first
  const char* notice;  // in one line of the daemon's, when not null
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class AccessLogChanges : public AccessLogFaults, public ::testing::WithParamInterface<Change> {};

TEST_P(AccessLogChanges, EveryEventOnceInWholeLines) {
  const Change& c = GetParam();
  append(execLine + "\n");
  startDaemon();
  append(eventLines(1, 3));
  ASSERT_TRUE(eventually([&] { return readLines(accessLog).size() >= 3; }));
  waitUntilSettled();
  if (c.whileDown) stopDaemon();
  c.change(*this);
  if (c.whileDown) startDaemon();
  append(eventLines(4, 6));
  expectRecords(c.expected, c.rotated);
  if (c.notice) {
    int mentions = 0;
    for (const auto& l : noticeLines()) mentions += l.find(c.notice) != std::string::npos;
    EXPECT_EQ(mentions, 1) << "one line should say: " << c.notice;
  }
  EXPECT_EQ(modeOf(dir), 0755u);
  EXPECT_EQ(modeOf(accessLog), 0644u);
  EXPECT_TRUE(daemon->running());
}

// The length of the record of event n, line feed included.
std::int64_t recordLength(long n) { return static_cast<std::int64_t>(records(n, n)[0].size()) + 1; }

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, AccessLogChanges, ::testing::Values(
    // Cut short by another program: the unfinished line goes; what was cut stays cut.
    Change{"CutInsideTheLastLine", false,
           [](auto& t) { t.truncateTo(t.size() - 40); },
           records(1, 2) + records(4, 6), {}, "removed the unfinished line"},
    Change{"CutInsideAnEarlierLine", false,
           [](auto& t) { t.truncateTo(recordLength(1) + 30); },
           records(1, 1) + records(4, 6), {}, "was shortened by another program"},
    Change{"CutAndFilledPastItsEndWithoutALineFeed", false,
           [](auto& t) {
             t.truncateTo(recordLength(1) + 30);
             appendText(t.accessLog, std::string(2000, 'x'));
           },
           records(1, 1) + records(4, 6), {}, "was lengthened by another program"},
    Change{"AWholeLineAddedByAnotherProgram", false,
           [](auto& t) { appendText(t.accessLog, "{\"note\":\"added by hand\"}\n"); },
           records(1, 3) + Lines{"{\"note\":\"added by hand\"}"} + records(4, 6), {}, nullptr},
    Change{"CutInsideTheLastLineWhileDown", true,
           [](auto& t) { t.truncateTo(t.size() - 40); },
           records(1, 2) + records(4, 6), {}, "Removed an unfinished line"},
    // Rotated: the records written before the daemon looked stay in the renamed file.
    Change{"RenamedAndCreatedAnew", false,
           [](auto& t) { t.rename("log.json.1"); },
           records(1, 6), {"log.json.1"}, "was renamed or replaced"},
    Change{"RenamedWithNoNewFile", false,
           [](auto& t) { t.rename("log.json.1", false); },
           records(1, 6), {"log.json.1"}, "was renamed: made a new one"},
    Change{"RenamedAndCreatedAnewWhileDown", true,
           [](auto& t) { t.rename("log.json.1"); },
           records(1, 6), {"log.json.1"}, nullptr},
    Change{"CopiedAndTruncatedWhileNothingIsWritten", false,
           [](auto& t) {
             fs::copy_file(t.accessLog, t.dir + "/log.json.1");
             t.truncateTo(0);
           },
           records(1, 6), {"log.json.1"}, "was shortened by another program"},
    // Removed: what was in it is gone with it; a record written into the removed file is
    // written again into the new one.
    Change{"Removed", false,
           [](auto& t) { fs::remove(t.accessLog); },
           records(4, 6), {}, "was removed: made it again"},
    Change{"DirectoryRemoved", false,
           [](auto& t) { fs::remove_all(t.dir); },
           records(4, 6), {}, "Tarnwick was removed: made it again"},
    // With its position files: a first start again, from the end of santa.log.
    Change{"DirectoryRemovedWhileDown", true,
           [](auto& t) { fs::remove_all(t.dir); },
           records(4, 6), {}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(AccessLogFaults, TheDirectoryRemovedWhileEventsFlowLosesNothingWrittenAfterIt) {
  append(execLine + "\n");
  startDaemon();
  append(eventLines(1, 3));
  ASSERT_TRUE(eventually([&] { return readLines(accessLog).size() >= 3; }));
  std::thread writer([&] {
    for (long n = 4; n < 200; ++n) {
      append(eventLines(n, n));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  fs::remove_all(dir);
  // Whatever was appended before the removal may have gone with it; everything after it is
  // in the new log.json, once, in order.
  const std::int64_t removedAt = static_cast<std::int64_t>(fs::file_size(santaLog));
  writer.join();
  ASSERT_TRUE(eventually([&] {
    const Lines lines = readLines(accessLog);
    return !lines.empty() && lines.back() == records(199, 199)[0];
  }));
  std::this_thread::sleep_for(1500ms);
  const Lines got = readLines(accessLog);
  long first = 4;
  while (first < 199 && got.front() != records(first, first)[0]) ++first;
  const std::string problems = differences(readFile(accessLog), records(first, 199));
  EXPECT_TRUE(problems.empty()) << problems;
  // The first event in the new file was appended no later than the removal.
  const std::int64_t firstAt = static_cast<std::int64_t>(eventLines(0, first - 1).size());
  EXPECT_LE(firstAt, removedAt) << "events appended after the removal are missing";
  EXPECT_TRUE(fs::exists(dir + "/log.json.position"));
}

// logrotate's postrotate sends SIGHUP (systemctl reload): the daemon stays up and takes up the
// new log.json before its next event, so each renamed file holds exactly the events before
// its rename.
TEST_F(AccessLogFaults, SighupAfterARotationGoesOnInTheNewFile) {
  append(execLine + "\n");
  startDaemon();
  Lines rotated;
  long next = 1;
  for (int round = 1; round <= 3; ++round) {
    append(eventLines(next, next + 9));
    next += 10;
    ASSERT_TRUE(eventually([&] { return readLines(accessLog).size() == 10; }));
    waitUntilSettled();
    rotated.push_back("log.json." + std::to_string(round));
    rename(rotated.back());
    ASSERT_EQ(::kill(daemon->pid(), SIGHUP), 0);
    ASSERT_TRUE(eventually([&] { return testing::holdsOpen(daemon->pid(), accessLog); }, 10s))
        << "never went on in the new log.json";
    std::string before;
    for (const auto& record : records(next - 10, next - 1)) before += record + "\n";
    EXPECT_EQ(readFile(dir + "/" + rotated.back()), before) << "records written into the renamed file";
  }
  append(eventLines(next, next));
  expectRecords(records(1, next), rotated);
  EXPECT_TRUE(daemon->running()) << "SIGHUP ended the daemon";
  const Lines notices = noticeLines();
  EXPECT_EQ(
      std::count(
          notices.begin(), notices.end(),
          "/Library/Preferences/Tarnwick/log.json was renamed or replaced: going on in the file now at that path"),
      3);
}

// Rotated by renaming while events flow, then killed before or after the daemon noticed:
// the restart finds the records past its saved position in the renamed file and writes
// none of them again.
TEST_F(AccessLogFaults, KilledRightAfterARotationWhileEventsFlowDoublesNothing) {
  const char* seedText = std::getenv("TARNWICK_FAULT_SEED");
  const std::uint64_t seed = seedText && std::string(seedText) == "random" ? std::random_device{}()
                             : seedText && *seedText                       ? std::stoull(seedText)
                                                                           : 20261217;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const auto pick = [&](long low, long high) { return std::uniform_int_distribution<long>(low, high)(rng); };

  append(execLine + "\n");
  startDaemon();
  Lines rotated;
  long next = 1;
  for (int round = 0; round < 6; ++round) {
    const long burst = pick(20, 60);
    append(eventLines(next, next + burst - 1));
    next += burst;
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 100)));
    rotated.push_back("log.json-" + std::to_string(round));
    rename(rotated.back());
    append(eventLines(next, next + 4));
    next += 5;
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 1200)));
    stopDaemon(SIGKILL);
    startDaemon();
  }
  append(eventLines(next, next));
  expectRecords(records(1, next), rotated);
}

}  // namespace
}  // namespace tarnwick
