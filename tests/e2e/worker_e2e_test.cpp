// The real TarnwickHelper, run in a private mount namespace where its constant paths
// /private/var/db/santa and /Library/Preferences are temporary directories of the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/product.h"
#include "tests/support/sandbox.h"
#include "tests/support/santa_events.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::appendText;
using testing::Event;
using testing::eventually;
using testing::execLine;
using ::testing::HasSubstr;
using testing::readLines;
using testing::record;
using testing::Sandbox;
using testing::santaLine;
using ::testing::StartsWith;
using testing::TempDir;
using Lines = std::vector<std::string>;

// Runs the daemon over two temporary directories and watches it from outside. A test appends lines
// to santaLog, waits until the worker has caught up, then compares the records in log.json and the
// lines on standard error. Both directories outlive a single sandbox, so a test can stop the
// daemon and start it again on the same files. What the worker does has no signal of its own, so
// the helpers poll for its effects.
class DaemonTest : public ::testing::Test {
 protected:
  // With prefsTmpfsBytes above 0 the preferences lie on a small file system inside the sandbox,
  // and a test must read them through hostPath instead of output. launcher is a command that
  // starts the daemon, whose path is appended as its last argument. On a restart the new sandbox
  // is created before the old object is destroyed, so the old daemon must be stopped first.
  void startDaemon(std::size_t prefsTmpfsBytes = 0, Lines launcher = {}) {
    launcher.push_back(testing::daemonInSandbox);
    daemon = std::make_unique<Sandbox>(
        testing::daemonFiles(TARNWICK_BIN_DIR, santaDir.path(), prefsDir.path(), prefsTmpfsBytes), launcher);
  }

  // The daemon's pass has reached the end of santa.log: what is appended now is read.
  void waitUntilFollowing() {
    // Being at the end is read from the daemon's open descriptor, so this stays false while
    // santa.log is missing. The rest of the function collects evidence for the failure message.
    if (eventually([&] { return testing::holdsOpenAtEnd(daemon->pid(), santaLog); })) return;
    std::string report = "the daemon never reached the end of santa.log; its output:";
    for (const auto& l : daemon->stderrLines()) report += "\n  " + l;
    report += "\nits open files:";
    for (const auto& f : daemon->openFiles()) {
      report +=
          "\n  " + std::to_string(f.fd) + " inode " + std::to_string(f.inode) + " at " + std::to_string(f.position);
    }
    std::ifstream status("/proc/" + std::to_string(daemon->pid()) + "/status");
    report += "\n" + std::string(std::istreambuf_iterator<char>(status), {});
    report += "\nstdout:";
    for (const auto& l : daemon->stdoutLines()) report += "\n  " + l;
    // Stopping comes last: the open files and /proc status above can be read only while the
    // process exists.
    report += "\nbwrap status " + std::to_string(daemon->stop(SIGKILL));
    FAIL() << report;
  }

  // Builds one text and appends it in a single call. An empty list still calls appendText, which
  // is how a test creates an empty santa.log.
  void appendLines(const Lines& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    appendText(santaLog, text);
  }

  Lines waitForRecords(std::size_t n, const std::string& path) {
    // The result of the wait is ignored on purpose: after a time-out the caller gets the records
    // there are, and its comparison shows what is missing. More than n records are returned as
    // well.
    eventually([&] { return readLines(path).size() >= n; });
    return readLines(path);
  }
  Lines waitForRecords(std::size_t n) { return waitForRecords(n, output); }

  Lines debugLines() {
    Lines out;
    for (const auto& l : daemon->stderrLines()) {
      // Drops the three characters of the level prefix.
      if (l.rfind("<7>", 0) == 0) out.push_back(l.substr(3));
    }
    return out;
  }

  // The worker's error lines (the daemon's other sides log errors of their own).
  static bool isWorkerError(const std::string& line) {
    return line.rfind("<3>Error processing logs: ", 0) == 0 || line.rfind("<3>Error writing to output file: ", 0) == 0;
  }

  // Gives an empty list when fewer than n lines came in time, even if some did; the test that
  // expects no second error relies on this.
  Lines waitForErrors(std::size_t n, std::chrono::milliseconds timeout = 20s) {
    Lines out;
    for (const auto& l : daemon->waitForStderr(isWorkerError, n, timeout)) {
      out.push_back(l.substr(3));
    }
    return out;
  }

  // The paths below are built from the two directories, so these come first. The sandbox is
  // declared last and is destroyed before the directories it uses.
  TempDir santaDir{"tarnwick-e2e-santa"};
  TempDir prefsDir{"tarnwick-e2e-prefs"};
  std::string santaLog = santaDir / "santa.log";
  std::string output = prefsDir / "Tarnwick/log.json";
  std::unique_ptr<Sandbox> daemon;
};

TEST_F(DaemonTest, AppendedFileAccessLinesBecomeExactJsonLinesOnceEachInOrder) {
  // This event is in santa.log before the first start and must not be recorded: following begins
  // at the end of the file.
  const Event before{1};
  appendLines({santaLine(before), execLine});
  startDaemon();
  waitUntilFollowing();

  // b needs JSON escapes for its quotes and backslash. c is given in local time:
  // 09:08:10.250+02:00 is 07:08:10.250Z, so its stamp has the same whole second as againA's and
  // ends in .25.
  const Event a{}, b{4200, "/Users/analyst/Projects/a \"quoted\" name\\x.txt"},
      c{4300, "/tmp/c", "2024-05-06T09:08:10.250+02:00", "736672090.25"};
  Event againA = a;
  againA.time = "2024-05-06T07:08:10.123Z";  // one second later: the same event again
  againA.stamp = "736672090.123";
  appendLines({santaLine(a), execLine, santaLine(b), santaLine(againA), "not a Santa line at all", santaLine(c)});

  // c is the last line appended, so once its record is there the lines before it have been dealt
  // with.
  const Lines records = waitForRecords(3);
  EXPECT_EQ(records, (Lines{record(a), record(b), record(c)}));
  for (const auto& r : records) {
    const auto json = nlohmann::json::parse(r);
    EXPECT_EQ(json.size(), 15u);
    EXPECT_FALSE(json.contains("id"));
  }
  // Parsing gives back the original path, so the escapes are not just present but right.
  EXPECT_EQ(nlohmann::json::parse(records[1])["path"], b.path);
  EXPECT_EQ(readLines(output).size(), 3u) << "a line was written twice or the earlier line was read";

  ASSERT_TRUE(eventually([&] { return debugLines().size() >= 4; }));
  // Standard error spells a backslash out as two.
  const auto escaped = [](const std::string& line) {
    std::string out;
    for (const char ch : line) out += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    return out;
  };
  // Four lines for three records: the repeated event is logged but not written, while the exec
  // line and the text that is no Santa line leave no trace here.
  EXPECT_EQ(debugLines(), (Lines{"Log entry: " + escaped(santaLine(a)), "Log entry: " + escaped(santaLine(b)),
                                 "Log entry: " + escaped(santaLine(againA)), "Log entry: " + escaped(santaLine(c))}));
  EXPECT_TRUE(daemon->running());
}

TEST_F(DaemonTest, AnEventThatLeftTheWindowOfFiftyIsWrittenAgain) {
  appendLines({execLine});
  startDaemon();
  waitUntilFollowing();
  Lines lines, expected;
  // Events 1 to 51 are all new. Accepting the 51st pushes out the first, so the window then holds
  // 2 to 51: repeating 51 adds nothing, repeating 1 adds a record. That makes 53 lines and 52
  // records.
  for (int n = 0; n <= 50; ++n) {
    lines.push_back(santaLine(Event{n + 1}));
    expected.push_back(record(Event{n + 1}));
  }
  lines.push_back(santaLine(Event{51}));  // still in the window
  lines.push_back(santaLine(Event{1}));   // left it when the 51st was accepted
  expected.push_back(record(Event{1}));
  appendLines(lines);
  EXPECT_EQ(waitForRecords(expected.size()), expected);
  // Once all 53 lines have been logged, the repeat of 51 has been handled too, and the final count
  // can be trusted to include its effect.
  ASSERT_TRUE(eventually([&] { return debugLines().size() >= lines.size(); }));
  EXPECT_EQ(readLines(output).size(), expected.size());
}

std::string joined(const Lines& lines) {
  std::string text;
  for (const auto& l : lines) text += "\n  " + l;
  return text;
}

// A stand-in for systemd's notification socket ($NOTIFY_SOCKET): what the daemon tells it.
class NotifySocket {
 public:
  NotifySocket() {
    // A datagram socket keeps messages apart, so each recv returns one notification. It is closed
    // on exec, so the sandboxed programs do not inherit it.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (dir_ / "notify").c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& directory() const { return dir_.path(); }

  // The messages received so far, in order.
  const Lines& messages() {
    // Takes what is waiting without blocking and stops when there is nothing more. Messages are
    // kept across calls, so a status that has since been replaced can still be found.
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      messages_.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return messages_;
  }
  bool received(const std::string& message) {
    return eventually([&] {
      const Lines& all = messages();
      return std::find(all.begin(), all.end(), message) != all.end();
    });
  }

 private:
  TempDir dir_{"tarnwick-e2e-notify"};
  int fd_ = -1;
  Lines messages_;
};

// What an administrator sees of the daemon: its start line, its state in systemd's status
// while santa.log is missing and while it is read, and its stop line on SIGTERM, after which
// it exits with status 0.
TEST_F(DaemonTest, SaysWhatItDoesAtStartInItsStatusAndAtStop) {
  NotifySocket notify;
  auto options = testing::daemonFiles(TARNWICK_BIN_DIR, santaDir.path(), prefsDir.path());
  options.binds.push_back({notify.directory(), "/run/systemd/notify-dir"});
  options.environment.push_back("NOTIFY_SOCKET=/run/systemd/notify-dir/notify");
  daemon = std::make_unique<Sandbox>(options, Lines{testing::daemonInSandbox});

  const auto started =
      daemon->waitForStderr([](const std::string& l) { return l.rfind("<6>TarnwickHelper ", 0) == 0; }, 1, 20s);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_THAT(started[0],
              StartsWith("<6>TarnwickHelper " TARNWICK_VERSION " started: follows /private/var/db/santa/santa.log into "
                         "/Library/Preferences/Tarnwick/log.json (read position in "
                         "/Library/Preferences/Tarnwick/log.json.position), stores client policies in "
                         "/Library/Preferences/Tarnwick/FileAccessPolicy.plist, serves " +
                         std::string(testing::busName) +
                         " on the system bus; no client will be admitted until /etc/tarnwick/code-signing-anchors.pem "
                         "holds the root certificates of their signers ("));
  EXPECT_THAT(started[0], HasSubstr("No such file or directory"));
  // The sandbox has no profiles tool, as no Linux machine has: one line says what follows.
  EXPECT_EQ(
      daemon->waitForStderr([](const std::string& l) { return l.rfind("<6>No /usr/bin/profiles", 0) == 0; }, 1, 20s),
      Lines{"<6>No /usr/bin/profiles on this machine: every profile check will answer false and log \"Error: "
            "commandExecutionFailed\""});

  // No santa.log yet.
  ASSERT_EQ(waitForErrors(1).size(), 1u);
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : notify.messages()) {
      if (m.rfind("STATUS=Waiting for /private/var/db/santa/santa.log, which is missing; 0 events written to "
                  "/Library/Preferences/Tarnwick/log.json since start; last error at ",
                  0) == 0 &&
          m.find(": Error processing logs: open /private/var/db/santa/santa.log: No such file or directory") !=
              std::string::npos) {
        return true;
      }
    }
    return false;
  })) << joined(notify.messages());

  appendLines({});
  waitUntilFollowing();
  appendLines({santaLine(Event{1}), execLine, santaLine(Event{2}), santaLine(Event{3})});
  ASSERT_EQ(waitForRecords(3).size(), 3u);
  const std::string offset = std::to_string(std::filesystem::file_size(santaLog));
  const std::string progress = "/private/var/db/santa/santa.log at offset " + offset +
                               "; 3 events written to /Library/Preferences/Tarnwick/log.json since start";
  EXPECT_TRUE(eventually([&] {
    for (const auto& m : notify.messages()) {
      if (m.rfind("STATUS=Reading " + progress + "; last error at ", 0) == 0) return true;
    }
    return false;
  })) << joined(notify.messages());

  const int status = daemon->stop(SIGTERM, 10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  const Lines lines = daemon->stderrLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "<6>TarnwickHelper stopping on SIGTERM: reading " + progress),
            lines.end())
      << joined(lines);
  EXPECT_TRUE(notify.received("STOPPING=1\nSTATUS=Stopping"));
}

// It looks for santa.log every 5 seconds, and says so once: one line when it is missing,
// one when it is found.
TEST_F(DaemonTest, WithoutSantaLogItSaysSoOnceThenFollowsIt) {
  startDaemon();
  EXPECT_EQ(waitForErrors(1),
            Lines{"Error processing logs: open /private/var/db/santa/santa.log: No such file or directory"});
  // The next pass, 5 s later, finds it missing still and says nothing.
  EXPECT_EQ(waitForErrors(2, 7s), Lines{});
  // The output directory and an empty log.json are made even though there is nothing to read yet.
  EXPECT_TRUE(std::filesystem::is_directory(prefsDir / "Tarnwick"));
  EXPECT_TRUE(std::filesystem::is_regular_file(output));
  EXPECT_EQ(std::filesystem::file_size(output), 0u);

  // Missing at the first start counts as an empty santa.log seen: what appears is all read.
  const Event early{1}, late{2};
  // Unlike contents that exist at the first start, this line is recorded although it may be
  // written before the daemon opens the file.
  appendLines({santaLine(early)});
  waitUntilFollowing();
  appendLines({santaLine(late)});
  EXPECT_EQ(waitForRecords(2), (Lines{record(early), record(late)}));
  const auto found = daemon->waitForStderr(
      [](const std::string& l) { return l == "<6>Found /private/var/db/santa/santa.log: following it"; }, 1, 5s);
  EXPECT_EQ(found.size(), 1u);
}

TEST_F(DaemonTest, NoLineIsLostWhenSantaLogIsRotated) {
  appendLines({execLine, execLine});
  startDaemon();
  waitUntilFollowing();
  appendLines({santaLine(Event{1})});
  ASSERT_EQ(waitForRecords(1).size(), 1u);

  // newsyslog's way: rename, santad still writes to the old file for a moment, then a new one.
  std::filesystem::rename(santaLog, santaDir / "santa.log.0");
  // The daemon still has the renamed file open. Event 2 must be read from there before it turns to
  // the new santa.log, or it would be lost.
  appendText(santaDir / "santa.log.0", santaLine(Event{2}) + "\n");
  appendLines({santaLine(Event{3}), execLine, santaLine(Event{4})});
  // All four must be recorded before the truncation below, which would destroy anything not yet
  // read.
  ASSERT_EQ(waitForRecords(4).size(), 4u);

  // Copy and truncate in place.
  std::filesystem::copy_file(santaLog, santaDir / "santa.log.1");
  // Same file, but now shorter than the daemon's read position. It has to notice this and begin
  // again at 0 to find event 5.
  ASSERT_EQ(::truncate(santaLog.c_str(), 0), 0);
  appendLines({santaLine(Event{5})});
  EXPECT_EQ(waitForRecords(5),
            (Lines{record(Event{1}), record(Event{2}), record(Event{3}), record(Event{4}), record(Event{5})}));
}

TEST_F(DaemonTest, AFullDiskHoldsEventsBackUntilThereIsRoomThenWritesThemAllInOrder) {
  appendLines({execLine});
  // log.json lives on a small tmpfs of its own, filled up by the test.
  startDaemon(16 * 4096);
  const std::string logJson = daemon->hostPath("/Library/Preferences/Tarnwick/log.json");
  // The daemon must have its files in place before the space is used up.
  waitUntilFollowing();
  const std::string filler = daemon->hostPath("/Library/Preferences/filler");
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string page(4096, 'f');
    // Without flush the stream's buffer would hide the failure. The loop ends at the first page
    // that finds no room.
    while (fill.write(page.data(), page.size()) && fill.flush()) {}
  }
  const Event one{1}, two{2}, three{3}, four{4};
  appendLines({santaLine(one), santaLine(two)});

  const Lines errors = waitForErrors(2);
  ASSERT_EQ(errors.size(), 2u);
  ASSERT_THAT(errors[0], StartsWith("Error writing to output file: "));
  const std::string description = errors[0].substr(std::string("Error writing to output file: ").size());
  EXPECT_THAT(description, HasSubstr("No space left on device"));
  // One failed attempt logs two lines with the same description: first the write, then the pass
  // that it ended.
  EXPECT_EQ(errors[1], "Error processing logs: " + description);
  EXPECT_TRUE(daemon->running());

  appendLines({santaLine(three)});  // while the disk is full
  // Two lines per attempt, so four lines mean a second try that failed as well.
  ASSERT_EQ(waitForErrors(4).size(), 4u) << "the write is tried again after the back-off";
  std::filesystem::remove(filler);
  appendLines({santaLine(four)});
  // Events that arrived before, during and after the shortage come out once each and in order; the
  // failed attempts leave no partial or double record.
  EXPECT_EQ(waitForRecords(4, logJson), (Lines{record(one), record(two), record(three), record(four)}));
}

TEST_F(DaemonTest, AFileSizeLimitFailsTheWriteNotTheDaemonAndTheRecordWaitsForRoom) {
  appendLines({execLine});
  // Past the limit the kernel sends SIGXFSZ, which would end a daemon that does not ignore it.
  startDaemon(0, {"/usr/bin/prlimit", "--fsize=1024:unlimited", "--"});
  waitUntilFollowing();
  // The path of large alone is 15 + 1400 characters, past 1024, while the record of small fits.
  const Event small{1}, large{2, "/Users/analyst/" + std::string(1400, 'd')}, after{3};
  appendLines({santaLine(small), santaLine(large), santaLine(after)});

  const Lines errors = waitForErrors(2);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], HasSubstr("File too large"));
  EXPECT_TRUE(daemon->running());
  // Nothing of large is left in the file, and after is not written ahead of it even though it is
  // short.
  EXPECT_EQ(readLines(output), Lines{record(small)});

  // The administrator lifts the limit: the held-back record comes first.
  const std::string pid = std::to_string(daemon->pid());
  // Changes the limit of the running process, so the waiting record is written without a restart.
  ASSERT_EQ(std::system(("/usr/bin/prlimit --pid " + pid + " --fsize=unlimited:unlimited").c_str()), 0);
  EXPECT_EQ(waitForRecords(3), (Lines{record(small), record(large), record(after)}));
}

TEST_F(DaemonTest, ARestartKeepsEarlierRecordsInFrontAndMissesNothingWrittenMeanwhile) {
  appendLines({execLine});
  startDaemon();
  waitUntilFollowing();
  appendLines({santaLine(Event{1})});
  ASSERT_EQ(waitForRecords(1).size(), 1u);
  daemon->stop(SIGTERM);

  appendLines({santaLine(Event{2})});  // while the daemon is down
  // Reading resumes at the saved position. If it began at the end, as on a first start, event 2
  // would be skipped.
  startDaemon();
  waitUntilFollowing();
  appendLines({santaLine(Event{1}), santaLine(Event{3})});  // the window outlives the restart
  EXPECT_EQ(waitForRecords(3), (Lines{record(Event{1}), record(Event{2}), record(Event{3})}));
  // The new sandbox captures its own output, so these are the second daemon's lines for events 2,
  // 1 and 3. Event 1 was thus read again and recognised as a repeat.
  ASSERT_TRUE(eventually([&] { return debugLines().size() >= 3; }));
  EXPECT_EQ(readLines(output).size(), 3u);
}

}  // namespace
}  // namespace tarnwick
