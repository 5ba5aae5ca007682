// Fault tests of the daemon's log worker on the real TarnwickHelper in a sandbox whose
// /private/var/db/santa and /Library/Preferences are temporary: kills at random instants,
// restarts and rotation while it is down, copy-and-truncate rotation, a full disk, I/O
// errors and a line without end. The promise under test: every file-access event appended
// to santa.log after the daemon's first start reaches log.json exactly once, in order, as
// one whole JSON line.
//
// TARNWICK_FAULT_SEED (a number, or "random") and TARNWICK_CRASH_ROUNDS make the crash test
// longer or different; TARNWICK_LONG_LINE_MIB sets the length of the endless line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gzip.h"
#include "tests/support/log_json_check.h"
#include "tests/support/private_bus.h"
#include "tests/support/sandbox.h"
#include "tests/support/santa_events.h"
#include "tests/support/under_asan.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::appendText;
using testing::differences;
using testing::eventLines;
using testing::eventually;
using testing::execLine;
using testing::numberedEvent;
using testing::readFile;
using testing::readLines;
using testing::record;
using testing::records;
using testing::Sandbox;
using testing::santaLine;
using testing::TempDir;
using testing::operator+;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

using testing::underAsan;
constexpr const char* accessLogInside = "/Library/Preferences/Tarnwick/log.json";

long envNumber(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::stol(value) : fallback;
}

// Peak resident memory (VmHWM) of a process in KiB, or -1.
long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// CPU time (user and system) a process has used, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Counts the lines of a growing file, reading only what was added since the last call.
class LineCounter {
 public:
  explicit LineCounter(std::string path) : path_(std::move(path)) {}
  long operator()() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return lines_;
    in.seekg(offset_);
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      offset_ += in.gcount();
      lines_ += std::count(buffer, buffer + in.gcount(), '\n');
    }
    return lines_;
  }

 private:
  std::string path_;
  std::streamoff offset_ = 0;
  long lines_ = 0;
};

// Public: the crash test's writer and the case tables drive it too.
class WorkerFaults : public ::testing::Test {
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

  // log.json on a tmpfs of its own (gone with the sandbox) when prefsTmpfsBytes is set.
  void startDaemon(std::size_t prefsTmpfsBytes = 0) {
    daemon.reset();
    daemon = std::make_unique<Sandbox>(
        testing::daemonFiles(TARNWICK_BIN_DIR, santaDir.path(), prefsDir.path(), prefsTmpfsBytes),
        Lines{testing::daemonInSandbox});
  }

  void stopDaemon(int signal = SIGTERM) {
    daemon->stop(signal);
    daemon.reset();
  }

  // The daemon holds santa.log open at its end: it has read all there is.
  void waitUntilFollowing(std::chrono::milliseconds timeout = 30s) {
    if (eventually([&] { return testing::holdsOpenAtEnd(daemon->pid(), santaLog); }, timeout)) return;
    FAIL() << "the daemon never reached the end of santa.log";
  }

  void append(const std::string& text) { appendText(santaLog, text); }

  // Waits until log.json holds at least as many lines as `expected`, then one poll longer for
  // anything written twice, and compares it byte for byte.
  void expectLogJson(const Lines& expected, const std::string& path, std::chrono::milliseconds timeout = 30s) {
    eventually([&] { return static_cast<long>(readLines(path).size()) >= static_cast<long>(expected.size()); },
               timeout);
    std::this_thread::sleep_for(1500ms);
    const std::string problems = differences(readFile(path), expected);
    EXPECT_TRUE(problems.empty()) << problems;
  }

  // A line read twice is dropped by the duplicate window when it comes soon enough, so
  // log.json alone would not show it; the "Log entry: " debug line of each read does. Every
  // line the tests write is distinct. (A record whose write failed may be read again.)
  void expectEachLineReadOnce() {
    std::map<std::string, int> reads;
    for (const auto& l : daemon->stderrLines()) {
      if (l.rfind("<7>Log entry: ", 0) == 0) ++reads[l.substr(14)];
    }
    for (const auto& [line, count] : reads) {
      EXPECT_EQ(count, 1) << "read " << count << " times by one run of the daemon: " << line;
    }
  }
  void expectLogJson(const Lines& expected) { expectLogJson(expected, accessLog); }

  // The error lines of the log worker: without a bus, the service side logs its own.
  Lines errorLines() const {
    Lines out;
    for (const auto& l : daemon->stderrLines()) {
      if (l.rfind("<3>", 0) == 0 && l.find("system bus") == std::string::npos) out.push_back(l.substr(3));
    }
    return out;
  }

  Lines waitForErrors(const std::string& containing, std::size_t count = 1, std::chrono::milliseconds timeout = 20s) {
    Lines out;
    for (const auto& l : daemon->waitForStderr(
             [&](const std::string& line) {
               return line.rfind("<3>", 0) == 0 && line.find(containing) != std::string::npos;
             },
             count, timeout)) {
      out.push_back(l.substr(3));
    }
    return out;
  }

  // Renames santa.log.N (and santa.log.N.gz) to santa.log.N+1 (dropping the oldest), as
  // newsyslog and logrotate do before they move santa.log aside.
  void shiftRotated(int keep = 3) {
    std::error_code ignored;
    for (const char* suffix : {"", ".gz"}) {
      const auto name = [&](int n) { return santaDir / ("santa.log." + std::to_string(n) + suffix); };
      fs::remove(name(keep - 1), ignored);
      for (int n = keep - 2; n >= 0; --n) fs::rename(name(n), name(n + 1), ignored);
    }
  }
  void renameRotate() {
    shiftRotated();
    renameTo("santa.log.0");
  }
  void copyTruncate() {
    shiftRotated();
    copyTruncateTo("santa.log.0");
  }
  // santa.log moved aside under `name`, and a new, empty one.
  void renameTo(const std::string& name) {
    fs::rename(santaLog, santaDir / name);
    appendText(santaLog, "");
  }
  void copyTruncateTo(const std::string& name) {
    fs::copy_file(santaLog, santaDir / name);
    ASSERT_EQ(::truncate(santaLog.c_str(), 0), 0);
  }
  // Compresses a rotated file as logrotate's compress does: name.gz, name gone.
  void compress(const std::string& name) { testing::gzipFile(santaDir / name); }
  // Events with long paths, so that on a small file system each record soon needs a page of
  // its own; their lines and records.
  static testing::Event longEvent(long n) {
    testing::Event e = numberedEvent(n);
    e.path = "/Users/analyst/" + std::string(1500, 'd') + "/" + std::to_string(n);
    return e;
  }
  static std::string longEventLines(long first, long last) { return eventLines(first, last, longEvent); }
  static Lines longEventRecords(long first, long last) { return records(first, last, longEvent); }
  // Fills the daemon's small /Library/Preferences to the last page; returns the filler's path.
  std::string fillPreferences() {
    const std::string filler = daemon->hostPath("/Library/Preferences/filler");
    std::ofstream out(filler, std::ios::binary);
    const std::string page(4096, 'x');
    while (out.write(page.data(), page.size()) && out.flush()) {}
    return filler;
  }
  // santa.log renamed aside while the daemon runs; returns once it follows the new, empty
  // one and has saved that position.
  void rotateAndFollowTheNewFile() {
    renameRotate();
    waitUntilFollowing();
    std::this_thread::sleep_for(1500ms);
  }
  void removePositionFiles() {
    fs::remove(prefsDir / "Tarnwick/log.json.position");
    fs::remove(prefsDir / "Tarnwick/log.json.position.recent");
  }

  TempDir santaDir{"tarnwick-fault-santa"};
  TempDir prefsDir{"tarnwick-fault-prefs"};
  std::string santaLog = santaDir / "santa.log";
  std::string accessLog = prefsDir / "Tarnwick/log.json";
  std::unique_ptr<Sandbox> daemon;
};

// ---------------------------------------------------------------------------------------
// Stopped, changed, started again.

struct WhileStopped {
  const char* name;
  std::function<void(WorkerFaults&)> beforeStop;  // after events 1 and 2 are in log.json
  std::function<void(WorkerFaults&)> whileStopped;
  long expectedUpTo;  // events 1..expectedUpTo, then the one appended after the start
  // A line that the daemon may read twice (and drop the second time, as log.json holds it).
  bool readAgain = false;
  // One error line that must appear in the restarted daemon's output.
  const char* saysSo = nullptr;
  // Events of 1..expectedUpTo gone with a removed file: not expected in log.json.
  std::vector<long> lost = {};
};

void PrintTo(const WhileStopped& c, std::ostream* os) { *os << c.name; }

class RestartFaults : public WorkerFaults, public ::testing::WithParamInterface<WhileStopped> {};

TEST_P(RestartFaults, NothingLostNothingDoubled) {
  const WhileStopped& c = GetParam();
  append(execLine + "\n");  // history from before the first start: never imported
  startDaemon();
  waitUntilFollowing();
  append(eventLines(1, 2));
  ASSERT_TRUE(eventually([&] { return readLines(accessLog).size() >= 2; }));
  if (c.beforeStop) c.beforeStop(*this);
  stopDaemon();

  c.whileStopped(*this);
  startDaemon();
  waitUntilFollowing();
  append(eventLines(100, 100));
  Lines expected;
  for (long n = 1; n <= c.expectedUpTo; ++n) {
    if (std::find(c.lost.begin(), c.lost.end(), n) == c.lost.end()) expected = expected + records(n, n);
  }
  expectLogJson(expected + records(100, 100));
  if (!c.readAgain) expectEachLineReadOnce();
  if (c.saysSo) {
    EXPECT_EQ(waitForErrors(c.saysSo, 1, 1s).size(), 1u) << "no line says " << c.saysSo;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartFaults,
    ::testing::Values(
        WhileStopped{"Appended", nullptr, [](auto& t) { t.append(eventLines(3, 5)); }, 5},
        WhileStopped{"HalfALineWhenStopped",
                     [](auto& t) {
                       const std::string line = santaLine(numberedEvent(3));
                       t.append(line.substr(0, 60));
                     },
                     [](auto& t) {
                       t.append(santaLine(numberedEvent(3)).substr(60) + "\n");
                       t.append(eventLines(4, 4));
                     },
                     4},
        WhileStopped{"RenamedAway", nullptr,
                     [](auto& t) {
                       t.append(eventLines(3, 4));
                       t.renameRotate();
                       t.append(eventLines(5, 6));
                     },
                     6},
        WhileStopped{"RenamedAwayTwice", nullptr,
                     [](auto& t) {
                       t.append(eventLines(3, 3));
                       t.renameRotate();
                       t.append(eventLines(4, 4));
                       t.renameRotate();
                       t.append(eventLines(5, 5));
                     },
                     5},
        WhileStopped{"CopiedAndTruncated", nullptr,
                     [](auto& t) {
                       t.append(eventLines(3, 4));
                       t.copyTruncate();
                       t.append(eventLines(5, 5));
                     },
                     5},
        WhileStopped{"CopiedTruncatedAndRefilledPastThePosition", nullptr,
                     [](auto& t) {
                       t.append(eventLines(3, 4));
                       t.copyTruncate();
                       t.append(eventLines(5, 14));
                     },
                     14},
        // clang-format off
    WhileStopped{"RenamedToDatedNamesTwice", nullptr, [](auto& t) {
      t.append(eventLines(3, 3));
      t.renameTo("santa.log-20261215");
      t.append(eventLines(4, 4));
      t.renameTo("santa.log-20261216");
      t.append(eventLines(5, 5));
    }, 5},
    WhileStopped{"RenamedAndCompressed", nullptr, [](auto& t) {
      t.append(eventLines(3, 4));
      t.renameRotate();
      t.compress("santa.log.0");
      t.append(eventLines(5, 5));
    }, 5},
    WhileStopped{"RenamedToADatedNameWithATimeAndCompressedTwice", nullptr, [](auto& t) {
      t.append(eventLines(3, 3));
      t.renameTo("santa.log.20261216-101500");
      t.compress("santa.log.20261216-101500");
      t.append(eventLines(4, 4));
      t.renameTo("santa.log.20261216-111500");
      t.compress("santa.log.20261216-111500");
      t.append(eventLines(5, 5));
    }, 5},
    WhileStopped{"CopiedAndTruncatedThreeTimesUnderDatedNames", nullptr, [](auto& t) {
      t.append(eventLines(3, 3));
      t.copyTruncateTo("santa.log-20261215");
      t.append(eventLines(4, 4));
      t.copyTruncateTo("santa.log-20261216");
      t.append(eventLines(5, 5));
      t.copyTruncateTo("santa.log-20261217");
      t.append(eventLines(6, 6));
    }, 6},
    WhileStopped{"CopiedAndTruncatedThreeTimesNumbered", nullptr, [](auto& t) {
      for (long n = 3; n <= 5; ++n) {
        t.append(eventLines(n, n));
        t.copyTruncate();
      }
      t.append(eventLines(6, 6));
    }, 6},
    WhileStopped{"CopiedTruncatedAndTheCopyCompressed", nullptr, [](auto& t) {
      t.append(eventLines(3, 4));
      t.copyTruncate();
      t.compress("santa.log.0");
      t.append(eventLines(5, 5));
    }, 5},
    // Moved out of reach (the name of no rotation), so that its inode number stays taken.
    WhileStopped{"ReplacedTheOldOneGone", nullptr, [](auto& t) {
      fs::rename(t.santaLog, t.santaDir / "gone");
      t.append(eventLines(3, 4));
    }, 4, true, "holds the read position"},
    WhileStopped{"ReplacedByARestoredCopyOfItself", nullptr, [](auto& t) {
      t.append(eventLines(3, 3));
      fs::copy_file(t.santaLog, t.santaDir / "restored");
      fs::rename(t.santaDir / "restored", t.santaLog);
      t.append(eventLines(4, 4));
    }, 4},
    WhileStopped{"BothPositionFilesRemoved", nullptr, [](auto& t) {
      t.append(eventLines(3, 4));
      t.removePositionFiles();
    }, 4},
    WhileStopped{"BothPositionFilesRemovedAndRotated", nullptr, [](auto& t) {
      t.append(eventLines(3, 3));
      t.renameTo("santa.log-20261216");
      t.compress("santa.log-20261216");
      t.append(eventLines(4, 4));
      t.removePositionFiles();
    }, 4},
    WhileStopped{"BothPositionFilesDamaged", nullptr, [](auto& t) {
      t.append(eventLines(3, 4));
      testing::writeFile(t.prefsDir / "Tarnwick/log.json.position", "damaged");
      testing::writeFile(t.prefsDir / "Tarnwick/log.json.position.recent", std::string(261, '\0'));
    }, 4},
    // Stopped on a new, empty santa.log: a position with no bytes read of its file, anchored
    // on the end of the file read before it.
    WhileStopped{"OnAnEmptySantaLogRenamedAndCompressed", [](auto& t) { t.rotateAndFollowTheNewFile(); },
     [](auto& t) {
      t.append(eventLines(3, 12));
      t.renameRotate();
      t.compress("santa.log.0");
    }, 12},
    WhileStopped{"OnAnEmptySantaLogRenamedAndCompressedTwice", [](auto& t) { t.rotateAndFollowTheNewFile(); },
     [](auto& t) {
      t.append(eventLines(3, 12));
      t.renameRotate();
      t.compress("santa.log.0");
      t.append(eventLines(13, 22));
      t.renameRotate();
      t.compress("santa.log.0");
    }, 22},
    WhileStopped{"OnAnEmptySantaLogCopiedAndTruncated", [](auto& t) { t.rotateAndFollowTheNewFile(); },
     [](auto& t) {
      t.append(eventLines(3, 12));
      t.copyTruncate();
    }, 12},
    // The file of the position removed: what it held after the position is lost and said;
    // the newer rotated file is read.
    WhileStopped{"ThePositionsFileRemovedTheNewerOneIntact", nullptr, [](auto& t) {
      t.append(eventLines(3, 3));
      t.renameRotate();
      t.append(eventLines(4, 5));
      t.renameRotate();
      fs::remove(t.santaDir / "santa.log.1");
      t.append(eventLines(6, 6));
    }, 6, true, "holds the read position", {3}},
    // A rotated file removed between the position's file and santa.log.
    WhileStopped{"ARotatedFileRemovedMidChain", nullptr, [](auto& t) {
      t.append(eventLines(3, 3));
      t.renameRotate();
      t.append(eventLines(4, 4));
      t.renameRotate();
      t.append(eventLines(5, 5));
      t.renameRotate();
      fs::remove(t.santaDir / "santa.log.1");
      t.append(eventLines(6, 6));
    }, 6, false, "santa.log.1", {4}},
    // No file holds log.json's last record: a line says so, and what the files changed since it
    // was written hold is read.
    WhileStopped{"BothPositionFilesRemovedAndTheOldFileGone", nullptr, [](auto& t) {
      t.append(eventLines(3, 3));
      fs::remove(t.santaLog);
      t.append(execLine + "\n");
      t.removePositionFiles();
    }, 2, false, "holds its last record: the lines after it in its file are lost"},
    WhileStopped{"BothPositionFilesRemovedAndTheLastRecordsFileGoneWithNewerOnesIntact", nullptr, [](auto& t) {
      t.append(eventLines(3, 3));
      t.renameRotate();
      t.append(eventLines(4, 4));
      t.renameRotate();
      fs::remove(t.santaDir / "santa.log.1");
      t.append(eventLines(5, 5));
      t.removePositionFiles();
    }, 5, false, "holds its last record: the lines after it in its file are lost", {3}}),
    // clang-format on
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerFaults, AKillBeforeTheFirstRecordLosesNothingAppendedAfterTheFirstStart) {
  append(execLine + "\n");
  startDaemon();
  waitUntilFollowing();
  // Killed before this, the next start is a first start again.
  ASSERT_TRUE(eventually([&] { return fs::exists(prefsDir / "Tarnwick/log.json.position"); }));
  stopDaemon(SIGKILL);
  append(eventLines(1, 3));
  startDaemon();
  waitUntilFollowing();
  append(eventLines(4, 4));
  expectLogJson(records(1, 4));
}

// A copy that cannot be read as a copy (compressed in a form not read, or never made): the
// lines between the daemon's position and the truncation are gone, which it says; all else
// goes on.
TEST_F(WorkerFaults, CopyTruncateWithoutAUsableCopyIsLoggedAndFollowed) {
  append(execLine + "\n");
  startDaemon();
  waitUntilFollowing();
  append(eventLines(1, 1));
  ASSERT_TRUE(eventually([&] { return readLines(accessLog).size() >= 1; }));
  stopDaemon();

  // A copy under a name of a compression not read (its bytes stand for zstd's), then
  // truncated with events 2..3 unread: only that copy holds them.
  append(eventLines(2, 3));
  fs::copy_file(santaLog, santaDir / "santa.log.0.zst");
  ASSERT_EQ(::truncate(santaLog.c_str(), 0), 0);
  append(eventLines(4, 4));
  startDaemon();
  waitUntilFollowing();
  append(eventLines(5, 5));
  expectLogJson(records(1, 1) + records(4, 5));
  EXPECT_FALSE(errorLines().empty()) << "the lost lines went unmentioned";

  // While running: truncated with no copy at all.
  append(eventLines(6, 6));
  ASSERT_EQ(::truncate(santaLog.c_str(), 0), 0);
  append(eventLines(7, 7));
  eventually([&] { return readLines(accessLog).size() >= 4; });
  std::this_thread::sleep_for(1500ms);
  const Lines got = readLines(accessLog);
  // Event 6 may have been read before the truncation; nothing is written twice.
  const Lines withSix = records(1, 1) + records(4, 7);
  const Lines withoutSix = records(1, 1) + records(4, 5) + records(7, 7);
  EXPECT_TRUE(got == withSix || got == withoutSix) << differences(readFile(accessLog), withSix);
  EXPECT_TRUE(daemon->running());
}

// ---------------------------------------------------------------------------------------
// Rotation while running, faster than the poll.

TEST_F(WorkerFaults, CopyTruncateRightAfterABurstLosesNothing) {
  append(execLine + "\n");
  startDaemon();
  waitUntilFollowing();
  for (long round = 0; round < 5; ++round) {
    const long first = round * 100 + 1;
    append(eventLines(first, first + 59));
    copyTruncate();  // no wait: the daemon may be anywhere in the burst
    append(eventLines(first + 60, first + 61));
    ASSERT_TRUE(eventually([&] { return static_cast<long>(readLines(accessLog).size()) >= (round + 1) * 62; }));
  }
  Lines expected;
  for (long round = 0; round < 5; ++round) expected = expected + records(round * 100 + 1, round * 100 + 62);
  expectLogJson(expected);
  expectEachLineReadOnce();
}

TEST_F(WorkerFaults, ASmallFileTruncatedAndRefilledPastThePositionWithinOnePoll) {
  append(execLine + "\n");
  startDaemon();
  waitUntilFollowing();
  append(eventLines(1, 2));
  ASSERT_TRUE(eventually([&] { return readLines(accessLog).size() >= 2; }));
  waitUntilFollowing();
  // Within one poll: one more line, copied aside, truncated, and refilled past the position.
  append(eventLines(3, 3));
  copyTruncate();
  append(eventLines(4, 9));
  expectLogJson(records(1, 9));
  expectEachLineReadOnce();
}

// Nothing read from the new file yet, so no bytes before the position to compare.
TEST_F(WorkerFaults, ANewFileCopiedAndTruncatedBeforeItsFirstReadLosesNothing) {
  append(execLine + "\n");
  startDaemon();
  waitUntilFollowing();
  append(eventLines(1, 1));
  ASSERT_TRUE(eventually([&] { return readLines(accessLog).size() >= 1; }));
  renameRotate();
  waitUntilFollowing();  // on the new, empty santa.log
  append(eventLines(2, 3));
  copyTruncate();
  append(eventLines(4, 4));
  expectLogJson(records(1, 4));
  expectEachLineReadOnce();
}

// Nothing read from the new file yet, and within one poll: copied and truncated, then renamed.
// The copy is older by name than the renamed file, and still comes first.
TEST_F(WorkerFaults, ANewFileCopiedTruncatedAndRenamedBeforeItsFirstReadLosesNothing) {
  append(execLine + "\n");
  startDaemon();
  waitUntilFollowing();
  append(eventLines(1, 1));
  ASSERT_TRUE(eventually([&] { return readLines(accessLog).size() >= 1; }));
  renameRotate();
  waitUntilFollowing();  // on the new, empty santa.log
  std::this_thread::sleep_for(1500ms);
  append(eventLines(2, 11));
  copyTruncate();
  renameRotate();
  append(eventLines(12, 12));
  expectLogJson(records(1, 12));
  expectEachLineReadOnce();
}

TEST_F(WorkerFaults, SeveralRotationsInARow) {
  append(execLine + "\n");
  startDaemon();
  waitUntilFollowing();
  append(eventLines(1, 1));
  ASSERT_TRUE(eventually([&] { return readLines(accessLog).size() >= 1; }));

  // Each rotation after the daemon has moved on to the new file.
  long n = 2;
  for (int i = 0; i < 6; ++i, ++n) {
    append(eventLines(n, n));
    if (i % 2 == 0) {
      renameRotate();
    } else {
      copyTruncate();
    }
    append(eventLines(n + 100, n + 100));
    ASSERT_TRUE(eventually([&] { return readLines(accessLog).size() >= static_cast<std::size_t>(1 + 2 * (i + 1)); }));
  }
  Lines expected = records(1, 1);
  for (long m = 2; m < n; ++m) expected = expected + records(m, m) + records(m + 100, m + 100);

  // Then three within one poll: renamed, copied and truncated, renamed.
  append(eventLines(50, 50));
  renameRotate();
  append(eventLines(51, 51));
  copyTruncate();
  append(eventLines(52, 52));
  renameRotate();
  append(eventLines(53, 53));
  expectLogJson(expected + records(50, 53));
  expectEachLineReadOnce();
}

// ---------------------------------------------------------------------------------------
// Every form of rotation, and copies that are not the one, while the daemon follows.

struct WhileRunning {
  const char* name;
  // Runs once events 1 and 2 are in log.json and the daemon follows; returns the last event
  // it appended (events 3 up to it must all arrive).
  std::function<long(WorkerFaults&)> act;
  bool readAgain = false;  // a line may be read twice (the second time dropped)
};

void PrintTo(const WhileRunning& c, std::ostream* os) { *os << c.name; }

class RotationFaults : public WorkerFaults, public ::testing::WithParamInterface<WhileRunning> {};

TEST_P(RotationFaults, NothingLostNothingDoubled) {
  const WhileRunning& c = GetParam();
  append(execLine + "\n");
  startDaemon();
  waitUntilFollowing();
  append(eventLines(1, 2));
  ASSERT_TRUE(eventually([&] { return readLines(accessLog).size() >= 2; }));
  waitUntilFollowing();
  const long last = c.act(*this);
  append(eventLines(last + 1, last + 1));
  expectLogJson(records(1, last + 1), accessLog, 60s);
  if (!c.readAgain) expectEachLineReadOnce();
  EXPECT_EQ(errorLines(), Lines{});
}

// Three copy-truncates 0.75 s apart, the first after a burst that takes the daemon longer
// than that to write: the later ones come while it reads the first copy.
long threeCopyTruncates(WorkerFaults& t, const std::function<std::string(int)>& copyName) {
  long n = 3;
  for (int i = 0; i < 3; ++i) {
    const long burst = i == 0 ? 700 : 20;
    t.append(eventLines(n, n + burst - 1));
    n += burst;
    if (copyName(i).rfind("santa.log.", 0) == 0) t.shiftRotated(4);
    t.copyTruncateTo(copyName(i));
    std::this_thread::sleep_for(750ms);
  }
  return n - 1;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotationFaults,
    ::testing::Values(
        // clang-format off
    WhileRunning{"TwoDatedRenamesWithinOnePoll", [](WorkerFaults& t) {
      t.append(eventLines(3, 3));
      t.renameTo("santa.log-20261215");
      t.append(eventLines(4, 4));
      t.renameTo("santa.log-20261216");
      t.append(eventLines(5, 5));
      return 5L;
    }},
    WhileRunning{"RenamedAndCompressedAtOnce", [](WorkerFaults& t) {
      t.append(eventLines(3, 40));
      t.renameRotate();
      t.compress("santa.log.0");
      t.append(eventLines(41, 41));
      return 41L;
    }},
    WhileRunning{"CopiedTruncatedAndCompressedAtOnce", [](WorkerFaults& t) {
      t.append(eventLines(3, 40));
      t.copyTruncateTo("santa.log-20261216");
      t.compress("santa.log-20261216");
      t.append(eventLines(41, 41));
      return 41L;
    }},
    WhileRunning{"ThreeNumberedCopyTruncatesWhileTheFirstCopyIsRead", [](WorkerFaults& t) {
      return threeCopyTruncates(t, [](int) { return std::string("santa.log.1"); });
    }},
    WhileRunning{"ThreeDatedCopyTruncatesWhileTheFirstCopyIsRead", [](WorkerFaults& t) {
      return threeCopyTruncates(t, [](int i) { return "santa.log-2026121" + std::to_string(5 + i); });
    }},
    // An administrator's backup sorts before the real copy and holds the same first lines.
    WhileRunning{"ABackupBesideTheRealCopy", [](WorkerFaults& t) {
      t.append(eventLines(3, 20));
      fs::copy_file(t.santaLog, t.santaDir / "santa.log-backup");
      t.append(eventLines(21, 25));
      t.copyTruncate();
      t.append(eventLines(26, 26));
      return 26L;
    }},
    // While santa.log is empty, a copy of a file read already appears under a rotated name.
    WhileRunning{"ACopyOfAFileReadAlreadyWhileSantaLogIsEmpty", [](WorkerFaults& t) {
      t.append(eventLines(3, 80));
      t.renameRotate();
      t.waitUntilFollowing();
      std::this_thread::sleep_for(1500ms);
      fs::copy_file(t.santaDir / "santa.log.0", t.santaDir / "santa.log-20261216");
      t.compress("santa.log.0");
      std::this_thread::sleep_for(2500ms);
      t.append(eventLines(81, 81));
      return 81L;
    }},
    // Two copies hold the lines after the position, under two names: both are likely, the
    // lines of the second are in log.json already when it is read.
    WhileRunning{"TwoCopiesEquallyLikely", [](WorkerFaults& t) {
      t.append(eventLines(3, 30));
      fs::copy_file(t.santaLog, t.santaDir / "santa.log.0");
      t.copyTruncateTo("santa.log-20261216");
      t.append(eventLines(31, 31));
      return 31L;
    }, true}),
    // clang-format on
    [](const auto& info) { return std::string(info.param.name); });

// Installed before Santa, and Santa's log appears and is rotated while the daemon is down:
// the first start saw no santa.log, so every file that appeared since is new.
TEST_F(WorkerFaults, ASantaLogThatAppearsAndIsRotatedWhileDownIsReadWhole) {
  startDaemon();
  ASSERT_FALSE(waitForErrors("santa.log: No such file or directory").empty());
  ASSERT_TRUE(eventually([&] { return fs::exists(prefsDir / "Tarnwick/log.json.position"); }));
  stopDaemon();
  append(eventLines(1, 10));
  renameTo("santa.log.0");
  startDaemon();
  waitUntilFollowing();
  append(eventLines(11, 11));
  expectLogJson(records(1, 11));
  expectEachLineReadOnce();
}

// Both position files lost while log.json was rotated away (with a new log.json or none):
// the last record is in the rotated log.json, and reading goes on after its line.
TEST_F(WorkerFaults, BothPositionFilesLostWhileLogJsonWasRotated) {
  for (const bool create : {true, false}) {
    SCOPED_TRACE(create ? "create" : "nocreate");
    fs::remove_all(prefsDir.path() + "/Tarnwick");
    std::error_code ignored;
    fs::remove(santaLog, ignored);
    append(execLine + "\n");
    startDaemon();
    waitUntilFollowing();
    append(eventLines(1, 2));
    ASSERT_TRUE(eventually([&] { return readLines(accessLog).size() >= 2; }));
    stopDaemon();
    append(eventLines(3, 4));
    fs::rename(accessLog, accessLog + ".1");
    if (create) testing::writeFile(accessLog, "");
    removePositionFiles();
    startDaemon();
    waitUntilFollowing();
    append(eventLines(5, 5));
    expectLogJson(records(3, 5));
    EXPECT_EQ(readLines(accessLog + ".1"), records(1, 2));
    stopDaemon();
  }
}

// santa.log renamed away while the daemon is down and no new one made: the rest of the
// renamed file is read without waiting for a new santa.log.
TEST_F(WorkerFaults, TheRestOfARenamedFileIsReadWhileSantaLogIsMissing) {
  append(execLine + "\n");
  startDaemon();
  waitUntilFollowing();
  append(eventLines(1, 2));
  ASSERT_TRUE(eventually([&] { return readLines(accessLog).size() >= 2; }));
  stopDaemon();
  append(eventLines(3, 4));
  fs::rename(santaLog, santaDir / "santa.log.0");
  startDaemon();
  ASSERT_TRUE(eventually([&] { return readLines(accessLog).size() >= 4; }, 30s))
      << "the rest of santa.log.0 waited for a new santa.log";
  EXPECT_EQ(readLines(accessLog), records(1, 4));
  append(eventLines(5, 5));
  expectLogJson(records(1, 5));
  expectEachLineReadOnce();
}

// A rotated .gz cut short for good: what it holds is read, the rest is said to be lost, and
// the files after it arrive.
TEST_F(WorkerFaults, ADamagedCompressedFileIsReadAsFarAsItGoesAndTheRestFollows) {
  append(execLine + "\n");
  startDaemon();
  waitUntilFollowing();
  append(eventLines(1, 2));
  ASSERT_TRUE(eventually([&] { return readLines(accessLog).size() >= 2; }));
  stopDaemon();
  append(eventLines(3, 200));
  renameRotate();
  compress("santa.log.0");
  const std::string gz = santaDir / "santa.log.0.gz";
  const std::string whole = readFile(gz);
  testing::writeFile(gz, whole.substr(0, whole.size() / 2));
  append(eventLines(201, 210));
  startDaemon();
  ASSERT_FALSE(waitForErrors("santa.log.0.gz is damaged", 1, 60s).empty()) << "the loss went unsaid";
  ASSERT_TRUE(eventually(
      [&] { return readLines(accessLog).size() >= 3 && readLines(accessLog).back() == records(210, 210)[0]; }, 60s));
  // Events 1..k from the damaged file's readable part, none after; then 201..210 once each.
  const Lines got = readLines(accessLog);
  const long readable = static_cast<long>(got.size()) - 10;
  ASSERT_GE(readable, 2);
  EXPECT_EQ(got, records(1, readable) + records(201, 210));
  expectEachLineReadOnce();
}

// Installed before Santa: santa.log appears after the first start, with events in it.
TEST_F(WorkerFaults, ASantaLogThatAppearsAfterTheFirstStartIsReadFromItsBeginning) {
  startDaemon();
  ASSERT_FALSE(waitForErrors("santa.log: No such file or directory").empty());
  append(eventLines(1, 3));
  waitUntilFollowing();
  append(eventLines(4, 4));
  expectLogJson(records(1, 4));
  expectEachLineReadOnce();
}

// Replaced while a failed pass waits to try again: the new file was never read.
TEST_F(WorkerFaults, ASantaLogReplacedDuringABackOffIsReadFromItsBeginning) {
  append(execLine + "\n");
  // log.json on a small tmpfs; long paths make each record need a page of its own soon.
  startDaemon(64 * 1024);
  const std::string logJson = daemon->hostPath(accessLogInside);
  waitUntilFollowing();
  append(longEventLines(1, 1));
  ASSERT_TRUE(eventually([&] { return readLines(logJson).size() >= 1; }));
  const std::string filler = fillPreferences();
  // One event whose record needs more than the last page: its write fails, nothing after it.
  testing::Event big = longEvent(2);
  big.path += std::string(20000, 'b');
  append(santaLine(big) + "\n");
  ASSERT_FALSE(waitForErrors("Error processing logs: ").empty()) << "the write did not fail";
  fs::rename(santaLog, santaDir / "gone");  // out of reach, its inode number still taken
  append(longEventLines(3, 3));
  fs::remove(filler);
  waitUntilFollowing(20s);
  append(longEventLines(4, 4));
  expectLogJson(longEventRecords(1, 1) + Lines{record(big)} + longEventRecords(3, 4), logJson);
}

// santa.log replaced by something that is not a regular file: each pass fails at once with one
// line, and the daemon sleeps between passes; a regular file back, it is read from its start.
TEST_F(WorkerFaults, ASantaLogThatIsNoRegularFileFailsEachPassQuietly) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"a link to /dev/urandom", [](const std::string& p) { fs::create_symlink("/dev/urandom", p); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }},
  };
  append(execLine + "\n");
  startDaemon();
  waitUntilFollowing();
  long next = 1;
  Lines expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    append(eventLines(next, next));
    expected = expected + records(next, next);
    ASSERT_TRUE(eventually([&] { return readLines(accessLog).size() >= expected.size(); }));
    const std::size_t linesBefore = daemon->stderrLines().size();
    const auto cpuBefore = cpuSeconds(daemon->pid());
    fs::remove(santaLog);
    c.make(santaLog);
    std::this_thread::sleep_for(6s);
    const double cpu = cpuSeconds(daemon->pid()) - cpuBefore;
    const Lines all = daemon->stderrLines();
    Lines after;
    for (std::size_t i = linesBefore; i < all.size(); ++i) {
      if (all[i].find("system bus") == std::string::npos) after.push_back(all[i]);
    }
    const std::string refused = "<3>Error processing logs: open /private/var/db/santa/santa.log: is not a regular file";
    const auto refusals = std::count(after.begin(), after.end(), refused);
    EXPECT_GE(refusals, 1) << "one line per failed pass, every 5 s";
    EXPECT_LE(refusals, 2);
    EXPECT_EQ(static_cast<std::size_t>(refusals), after.size()) << "other lines in the journal";
    // A pass that spins would use the 6 s; one that fails and sleeps, a few milliseconds.
    EXPECT_LT(cpu, 1.0) << "the daemon was busy for " << cpu << " s of 6";
    fs::remove_all(santaLog);
    append(eventLines(next + 1, next + 1));  // a regular file again, never read: from its start
    expected = expected + records(next + 1, next + 1);
    next += 2;
  }
  waitUntilFollowing(20s);
  expectLogJson(expected);
  EXPECT_TRUE(daemon->running());
}

// ---------------------------------------------------------------------------------------
// Writes that fail.

TEST_F(WorkerFaults, EventsAppendedWhileTheDiskIsFullAllArriveOnceSpaceIsFreed) {
  append(execLine + "\n");
  // log.json on a small tmpfs; long paths make each record need a page of its own soon.
  startDaemon(64 * 1024);
  const std::string logJson = daemon->hostPath(accessLogInside);
  waitUntilFollowing();
  append(longEventLines(1, 2));
  ASSERT_TRUE(eventually([&] { return readLines(logJson).size() >= 2; }));
  const std::string filler = fillPreferences();
  append(longEventLines(3, 5));
  ASSERT_FALSE(waitForErrors("No space left on device").empty()) << "the writes did not fail";
  append(longEventLines(6, 8));  // during the back-off
  std::this_thread::sleep_for(1s);
  fs::remove(filler);
  waitUntilFollowing(20s);
  append(longEventLines(9, 9));
  expectLogJson(longEventRecords(1, 9), logJson);
  EXPECT_TRUE(daemon->running());
}

struct InjectedError {
  const char* name;
  const char* syscall;  // the call on log.json that fails with EIO while strace is attached
};

void PrintTo(const InjectedError& c, std::ostream* os) { *os << c.name; }

class IoErrorFaults : public WorkerFaults, public ::testing::WithParamInterface<InjectedError> {};

// strace, attached from inside the sandbox for as long as the device "fails", makes every
// write (or fsync) of log.json fail with EIO.
TEST_P(IoErrorFaults, EventsAppendedDuringAnIoErrorAllArriveOnceItPasses) {
  append(execLine + "\n");
  startDaemon();
  waitUntilFollowing();
  append(eventLines(1, 2));
  ASSERT_TRUE(eventually([&] { return readLines(accessLog).size() >= 2; }));

  const std::string pid = std::to_string(daemon->pid());
  auto strace = std::make_unique<testing::BackgroundTool>(
      Lines{"nsenter", "--target", pid, "--mount", "--", "/usr/bin/strace", "-qq", "-f", "-o", "/dev/null", "-p", pid,
            "-P", accessLogInside, "-e", std::string("trace=") + GetParam().syscall, "-e",
            std::string("inject=") + GetParam().syscall + ":error=EIO"});
  const auto traced = [&] {
    std::error_code ec;
    bool any = false;
    for (const auto& task : fs::directory_iterator("/proc/" + pid + "/task", ec)) {
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("TracerPid:", 0) == 0) {
          if (std::stol(line.substr(10)) == 0) return false;
          any = true;
        }
      }
    }
    return any;
  };
  ASSERT_TRUE(eventually(traced, 20s)) << "strace did not attach: " << strace->wait().output;

  append(eventLines(3, 4));
  ASSERT_FALSE(waitForErrors("Input/output error").empty()) << "the injected error never came";
  append(eventLines(5, 6));  // during the back-off
  strace->kill(SIGTERM);     // detaches: the device works again
  strace->wait();
  strace.reset();
  waitUntilFollowing(20s);
  append(eventLines(7, 7));
  expectLogJson(records(1, 7));
  EXPECT_TRUE(daemon->running());
}

INSTANTIATE_TEST_SUITE_P(Cases, IoErrorFaults,
                         ::testing::Values(InjectedError{"Write", "write"}, InjectedError{"Fsync", "fsync"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// A line without end.

TEST_F(WorkerFaults, ALineOfAGibibyteWithoutLineFeedCostsNoMemoryAndTheLinesAfterItArrive) {
  const long mib = envNumber("TARNWICK_LONG_LINE_MIB", underAsan ? 256 : 1024);
  // The sanitizer's own shadow memory and quarantine come on top of the daemon's.
  const long limitKiB = underAsan ? 160 * 1024 : 32 * 1024;
  append(execLine + "\n");
  startDaemon();
  waitUntilFollowing();
  append(eventLines(1, 1));
  ASSERT_TRUE(eventually([&] { return readLines(accessLog).size() >= 1; }));

  // A file-access line whose path never ends: a hole of `mib` MiB, then its line feed.
  const std::string head = santaLine(numberedEvent(2)).substr(0, 200);
  append(head);
  const auto size = static_cast<off_t>(fs::file_size(santaLog));
  const off_t hole = static_cast<off_t>(mib) * 1024 * 1024;
  ASSERT_EQ(::truncate(santaLog.c_str(), size + hole), 0);
  append("\n" + eventLines(3, 5));

  expectLogJson(records(1, 1) + records(3, 5), accessLog, 300s);
  const long peak = peakResidentKiB(daemon->pid());
  std::cout << "peak resident memory of the daemon after a " << mib << " MiB line: " << peak << " KiB\n";
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, limitKiB) << "the line was held in memory";

  const std::string length = std::to_string(static_cast<long long>(head.size()) + hole);
  Lines mentions;
  for (const auto& e : errorLines()) {
    if (e.find(length) != std::string::npos) mentions.push_back(e);
  }
  EXPECT_EQ(mentions.size(), 1u) << "one error line should give the line's length, " << length;
}

// ---------------------------------------------------------------------------------------
// Kills at random instants.

// Appends numbered events to santa.log in bursts, sometimes stopping in the middle of a line
// and sometimes rotating the file, all decided by the seeded generator.
class SantaWriter {
 public:
  SantaWriter(WorkerFaults& t, std::mt19937_64& rng) : t_(t), rng_(rng) {}

  void step() {
    std::string text = pending_;
    pending_.clear();
    const long burst = pick(0, 19) == 0 ? pick(20, 60) : pick(1, 5);
    for (long i = 0; i < burst; ++i) {
      if (pick(0, 9) == 0) text += execLine + "\n";
      text += santaLine(testing::numberedEvent(next_++)) + "\n";
    }
    if (pick(0, 5) == 0) {  // stop inside the last line; the rest comes with the next step
      const std::size_t cut = text.size() - static_cast<std::size_t>(pick(1, 150));
      pending_ = text.substr(cut);
      text.resize(cut);
      ++halfLines;
    }
    t_.append(text);
  }

  // Rotates once the daemon has delivered an event of the current file, so that it never
  // needs more than the newest rotated file: renamed or copied and truncated, to a numbered
  // or a dated name, the rotated file sometimes compressed at once.
  // Returns what it did, or nothing.
  const char* maybeRotate(long delivered) {
    if (!pending_.empty() || delivered <= eventsAtLastRotation_ || pick(0, 3) != 0) return nullptr;
    eventsAtLastRotation_ = next_;
    const bool byCopy = pick(0, 1) == 1;
    const bool isDated = pick(0, 2) == 0;
    const bool isCompressed = pick(0, 2) == 0;
    std::string name = "santa.log.0";
    if (isDated) {
      char stamp[48];
      std::snprintf(stamp, sizeof stamp, "santa.log-20261216-%06ld", ++dated);
      name = stamp;
    } else {
      t_.shiftRotated();
    }
    if (byCopy) {
      t_.copyTruncateTo(name);
      ++copyTruncates;
    } else {
      t_.renameTo(name);
      ++renames;
    }
    if (isCompressed) {
      t_.compress(name);
      ++compressed;
    }
    last_ =
        std::string(byCopy ? "copied and truncated to " : "renamed to ") + name + (isCompressed ? ", compressed" : "");
    return last_.c_str();
  }

  void finish() {
    t_.append(pending_);
    pending_.clear();
  }

  long written() const { return next_; }
  long halfLines = 0, renames = 0, copyTruncates = 0, dated = 0, compressed = 0;

 private:
  long pick(long low, long high) { return std::uniform_int_distribution<long>(low, high)(rng_); }

  WorkerFaults& t_;
  std::mt19937_64& rng_;
  long next_ = 0;
  long eventsAtLastRotation_ = 0;
  std::string pending_;
  std::string last_;
};

TEST_F(WorkerFaults, EveryEventExactlyOnceAcrossKillsAtRandomInstants) {
  const char* seedText = std::getenv("TARNWICK_FAULT_SEED");
  const std::uint64_t seed = seedText && std::string(seedText) == "random" ? std::random_device{}()
                             : seedText && *seedText                       ? std::stoull(seedText)
                                                                           : 20261216;
  const long rounds = envNumber("TARNWICK_CRASH_ROUNDS", underAsan ? 12 : 40);
  std::mt19937_64 rng(seed);
  const auto pickMs = [&](long low, long high) {
    return std::chrono::milliseconds(std::uniform_int_distribution<long>(low, high)(rng));
  };
  SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(rounds) + " rounds");

  append(execLine + "\n");
  startDaemon();
  waitUntilFollowing();  // from here on, every event appended counts

  SantaWriter writer(*this, rng);
  LineCounter delivered(accessLog);
  // A first record, so that a kill before the first one (a case of its own) does not decide.
  writer.step();
  writer.finish();
  ASSERT_TRUE(eventually([&] { return delivered() > 0; }));
  std::ostringstream journal;  // what each round did, for a failure report
  const auto writeFor = [&](std::chrono::milliseconds length) {
    const auto until = Clock::now() + length;
    while (Clock::now() < until) {
      writer.step();
      if (const char* rotation = writer.maybeRotate(delivered())) {
        journal << "  " << rotation << " after event " << writer.written() - 1 << (daemon ? "" : ", daemon down")
                << "\n";
      }
      std::this_thread::sleep_for(pickMs(5, 60));
    }
  };

  const auto started = Clock::now();
  for (long round = 0; round < rounds; ++round) {
    if (!daemon) startDaemon();
    // Mostly short lives, some long enough to catch up with a backlog.
    const auto up = std::uniform_int_distribution<int>(0, 2)(rng) == 0 ? pickMs(800, 2500) : pickMs(0, 400);
    journal << "round " << round << ": started with " << delivered() << " records, " << writer.written()
            << " events written; up " << up.count() << " ms\n";
    writeFor(up);
    const long before = delivered();
    for (const auto& e : errorLines()) journal << "  error: " << e << "\n";
    stopDaemon(SIGKILL);
    const auto down = pickMs(0, 400);
    journal << "  killed with " << before << " records, " << writer.written() << " events written; down "
            << down.count() << " ms\n";
    writeFor(down);
  }
  writer.finish();
  startDaemon();
  const Lines expected = records(0, writer.written() - 1);
  // Until all are there, or nothing more comes for a while.
  long seen = -1;
  auto lastGrowth = Clock::now();
  const auto quiet = underAsan ? 30s : 10s;
  while (delivered() < static_cast<long>(expected.size()) && Clock::now() - lastGrowth < quiet) {
    if (delivered() != seen) {
      seen = delivered();
      lastGrowth = Clock::now();
    }
    std::this_thread::sleep_for(50ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::this_thread::sleep_for(1500ms);
  const std::string problems = differences(readFile(accessLog), expected);

  std::cout << "crash test: seed " << seed << ", " << rounds << " kills in " << seconds << " s ("
            << rounds * 60.0 / seconds << " rounds/min), " << expected.size() << " events, " << writer.halfLines
            << " half-written lines, " << writer.renames << " renames, " << writer.copyTruncates << " copy-truncates ("
            << writer.dated << " dated, " << writer.compressed
            << " compressed): " << (problems.empty() ? "every event exactly once, in order" : problems) << "\n";
  std::string kept;
  if (!problems.empty()) {
    // The files as they ended, for a closer look.
    char dir[] = "/tmp/tarnwick-crash-failure.XXXXXX";
    if (::mkdtemp(dir) != nullptr) {
      std::error_code ignored;
      fs::copy(santaDir.path(), fs::path(dir) / "santa", fs::copy_options::recursive, ignored);
      fs::copy(prefsDir.path(), fs::path(dir) / "prefs", fs::copy_options::recursive, ignored);
      std::ofstream(fs::path(dir) / "rounds.txt") << journal.str();
      kept = std::string("files kept in ") + dir + "\n";
    }
  }
  EXPECT_TRUE(problems.empty()) << problems << kept << "rounds:\n" << journal.str();
}

}  // namespace
}  // namespace tarnwick
