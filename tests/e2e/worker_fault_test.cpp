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
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_json_check.h"
#include "tests/support/private_bus.h"
#include "tests/support/sandbox.h"
#include "tests/support/santa_events.h"

#if defined(__SANITIZE_ADDRESS__)
#define TARNWICK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWICK_UNDER_ASAN 1
#endif
#endif
#ifndef TARNWICK_UNDER_ASAN
#define TARNWICK_UNDER_ASAN 0
#endif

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

constexpr bool underAsan = TARNWICK_UNDER_ASAN;
constexpr const char* outputInside = "/Library/Preferences/Tarnwick/log.json";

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
  void expectLogJson(const Lines& expected) { expectLogJson(expected, output); }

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

  // Renames santa.log.N to santa.log.N+1 (dropping the oldest), as newsyslog does before it
  // moves santa.log aside.
  void shiftRotated(int keep = 3) {
    std::error_code ignored;
    fs::remove(santaDir / ("santa.log." + std::to_string(keep - 1)), ignored);
    for (int n = keep - 2; n >= 0; --n) {
      fs::rename(santaDir / ("santa.log." + std::to_string(n)), santaDir / ("santa.log." + std::to_string(n + 1)),
                 ignored);
    }
  }
  void renameRotate() {
    shiftRotated();
    fs::rename(santaLog, santaDir / "santa.log.0");
    appendText(santaLog, "");  // the new, empty santa.log
  }
  void copyTruncate() {
    shiftRotated();
    fs::copy_file(santaLog, santaDir / "santa.log.0");
    ASSERT_EQ(::truncate(santaLog.c_str(), 0), 0);
  }

  TempDir santaDir{"tarnwick-fault-santa"};
  TempDir prefsDir{"tarnwick-fault-prefs"};
  std::string santaLog = santaDir / "santa.log";
  std::string output = prefsDir / "Tarnwick/log.json";
  std::unique_ptr<Sandbox> daemon;
};

// ---------------------------------------------------------------------------------------
// Stopped, changed, started again.

struct WhileStopped {
  const char* name;
  std::function<void(WorkerFaults&)> beforeStop;  // after events 1 and 2 are in log.json
  std::function<void(WorkerFaults&)> whileStopped;
  long expectedUpTo;  // events 1..expectedUpTo, then the one appended after the start
};

void PrintTo(const WhileStopped& c, std::ostream* os) { *os << c.name; }

class RestartFaults : public WorkerFaults, public ::testing::WithParamInterface<WhileStopped> {};

TEST_P(RestartFaults, NothingLostNothingDoubled) {
  const WhileStopped& c = GetParam();
  append(execLine + "\n");  // history from before the first start: never imported
  startDaemon();
  waitUntilFollowing();
  append(eventLines(1, 2));
  ASSERT_TRUE(eventually([&] { return readLines(output).size() >= 2; }));
  if (c.beforeStop) c.beforeStop(*this);
  stopDaemon();

  c.whileStopped(*this);
  startDaemon();
  waitUntilFollowing();
  append(eventLines(100, 100));
  expectLogJson(records(1, c.expectedUpTo) + records(100, 100));
  expectEachLineReadOnce();
}

INSTANTIATE_TEST_SUITE_P(Cases, RestartFaults,
                         ::testing::Values(WhileStopped{"Appended", nullptr,
                                                        [](auto& t) { t.append(eventLines(3, 5)); }, 5},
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
                                                        14}),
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

// A copy that cannot be read as a copy (compressed, or never made): the lines between the
// daemon's position and the truncation are gone, which it says; all else goes on.
TEST_F(WorkerFaults, CopyTruncateWithoutAUsableCopyIsLoggedAndFollowed) {
  append(execLine + "\n");
  startDaemon();
  waitUntilFollowing();
  append(eventLines(1, 1));
  ASSERT_TRUE(eventually([&] { return readLines(output).size() >= 1; }));
  stopDaemon();

  // Compressed copy, then truncated with events 2..3 unread: only the .gz holds them.
  append(eventLines(2, 3));
  const auto gzip = testing::runTool({"gzip", "--keep", santaLog});
  ASSERT_EQ(gzip.exitCode, 0) << gzip.output;
  fs::rename(santaLog + ".gz", santaDir / "santa.log.0.gz");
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
  eventually([&] { return readLines(output).size() >= 4; });
  std::this_thread::sleep_for(1500ms);
  const Lines got = readLines(output);
  // Event 6 may have been read before the truncation; nothing is written twice.
  const Lines withSix = records(1, 1) + records(4, 7);
  const Lines withoutSix = records(1, 1) + records(4, 5) + records(7, 7);
  EXPECT_TRUE(got == withSix || got == withoutSix) << differences(readFile(output), withSix);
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
    ASSERT_TRUE(eventually([&] { return static_cast<long>(readLines(output).size()) >= (round + 1) * 62; }));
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
  ASSERT_TRUE(eventually([&] { return readLines(output).size() >= 2; }));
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
  ASSERT_TRUE(eventually([&] { return readLines(output).size() >= 1; }));
  renameRotate();
  waitUntilFollowing();  // on the new, empty santa.log
  append(eventLines(2, 3));
  copyTruncate();
  append(eventLines(4, 4));
  expectLogJson(records(1, 4));
  expectEachLineReadOnce();
}

TEST_F(WorkerFaults, SeveralRotationsInARow) {
  append(execLine + "\n");
  startDaemon();
  waitUntilFollowing();
  append(eventLines(1, 1));
  ASSERT_TRUE(eventually([&] { return readLines(output).size() >= 1; }));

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
    ASSERT_TRUE(eventually([&] { return readLines(output).size() >= static_cast<std::size_t>(1 + 2 * (i + 1)); }));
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
// Writes that fail.

TEST_F(WorkerFaults, EventsAppendedWhileTheDiskIsFullAllArriveOnceSpaceIsFreed) {
  append(execLine + "\n");
  // log.json on a small tmpfs; long paths make each record need a page of its own soon.
  startDaemon(64 * 1024);
  const std::string logJson = daemon->hostPath(outputInside);
  waitUntilFollowing();
  const auto longEvent = [](long n) {
    testing::Event e = numberedEvent(n);
    e.path = "/Users/analyst/" + std::string(1500, 'd') + "/" + std::to_string(n);
    return e;
  };
  const auto lines = [&](long first, long last) {
    std::string text;
    for (long n = first; n <= last; ++n) text += santaLine(longEvent(n)) + "\n";
    return text;
  };
  append(lines(1, 2));
  ASSERT_TRUE(eventually([&] { return readLines(logJson).size() >= 2; }));

  // Fill the filesystem to the last page.
  const std::string filler = daemon->hostPath("/Library/Preferences/filler");
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string page(4096, 'x');
    while (out.write(page.data(), page.size()) && out.flush()) {}
  }
  append(lines(3, 5));
  ASSERT_FALSE(waitForErrors("No space left on device").empty()) << "the writes did not fail";
  append(lines(6, 8));  // during the back-off
  std::this_thread::sleep_for(1s);
  fs::remove(filler);
  waitUntilFollowing(20s);
  append(lines(9, 9));

  Lines expected;
  for (long n = 1; n <= 9; ++n) expected.push_back(record(longEvent(n)));
  expectLogJson(expected, logJson);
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
  ASSERT_TRUE(eventually([&] { return readLines(output).size() >= 2; }));

  const std::string pid = std::to_string(daemon->pid());
  auto strace = std::make_unique<testing::BackgroundTool>(
      Lines{"nsenter", "--target", pid, "--mount", "--", "/usr/bin/strace", "-qq", "-f", "-o", "/dev/null", "-p", pid,
            "-P", outputInside, "-e", std::string("trace=") + GetParam().syscall, "-e",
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
  ASSERT_TRUE(eventually([&] { return readLines(output).size() >= 1; }));

  // A file-access line whose path never ends: a hole of `mib` MiB, then its line feed.
  const std::string head = santaLine(numberedEvent(2)).substr(0, 200);
  append(head);
  const auto size = static_cast<off_t>(fs::file_size(santaLog));
  const off_t hole = static_cast<off_t>(mib) * 1024 * 1024;
  ASSERT_EQ(::truncate(santaLog.c_str(), size + hole), 0);
  append("\n" + eventLines(3, 5));

  expectLogJson(records(1, 1) + records(3, 5), output, 300s);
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
  // needs more than the newest rotated file.
  // Returns what it did, or nothing.
  const char* maybeRotate(long delivered) {
    if (!pending_.empty() || delivered <= eventsAtLastRotation_ || pick(0, 3) != 0) return nullptr;
    eventsAtLastRotation_ = next_;
    if (pick(0, 1) == 0) {
      t_.renameRotate();
      ++renames;
      return "renamed";
    }
    t_.copyTruncate();
    ++copyTruncates;
    return "copied and truncated";
  }

  void finish() {
    t_.append(pending_);
    pending_.clear();
  }

  long written() const { return next_; }
  long halfLines = 0, renames = 0, copyTruncates = 0;

 private:
  long pick(long low, long high) { return std::uniform_int_distribution<long>(low, high)(rng_); }

  WorkerFaults& t_;
  std::mt19937_64& rng_;
  long next_ = 0;
  long eventsAtLastRotation_ = 0;
  std::string pending_;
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
  LineCounter delivered(output);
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
  const std::string problems = differences(readFile(output), expected);

  std::cout << "crash test: seed " << seed << ", " << rounds << " kills in " << seconds << " s ("
            << rounds * 60.0 / seconds << " rounds/min), " << expected.size() << " events, " << writer.halfLines
            << " half-written lines, " << writer.renames << " renames, " << writer.copyTruncates
            << " copy-truncates: " << (problems.empty() ? "every event exactly once, in order" : problems) << "\n";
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
