/*
 * Sends events through FileAccessLogEntry, recordOf and writeRecord into a real file, then reads
 * the file back to see that it holds whole lines only. Failed writes are provoked in two ways, by
 * a lowered file size limit and by a small tmpfs that fills up. In both cases the writer must
 * throw a SystemError, log one message and leave the file as it was before the record. The log
 * capture has to be in place before the failing write, since the message is compared word for
 * word.
 */
#include "santa_log/access_log_writer.h"
#include "santa_log/entry_json.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/files.h"
#include "tests/support/memory_log_sink.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

// Each line must end in a newline: "a\nb\n" gives a and b, while "a\nb" gives only a and a test
// failure. The count therefore covers finished lines only.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // ADD_FAILURE lets the function go on to its return; the fatal macros cannot be used where a
      // value is returned.
      ADD_FAILURE() << "unterminated last line: " << text.substr(start);
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The pid marks the record and also moves the time by as many seconds, so pid 1 gives
// 736672090.123. Fields not set here keep their defaults.
FileAccessEvent event(std::int64_t pid, std::string path = "/Users/a/b.txt") {
  FileAccessEvent e;
  e.timestamp = 736672089.123 + static_cast<double>(pid);
  e.action = "FILE_ACCESS";
  e.path = std::move(path);
  e.decision = "ALLOWED";
  e.pid = pid;
  e.process = "cat";
  e.processPath = "/bin/cat";
  e.user = "ann b";
  return e;
}

// Opening for output empties a file that already exists, so call this only before the first
// record.
void createEmpty(const std::string& path) { std::ofstream(path, std::ios::binary).flush(); }

TEST(WriteRecord, OneLinePerRecordAppendedAcrossReopens) {
  TempDir dir;
  const std::string log = dir / "log.json";
  createEmpty(log);
  {
    auto file = platform::AppendFile::openOwned(log);
    writeRecord(recordOf(FileAccessLogEntry(event(1))), file);
    const std::string text = readFile(log);
    ASSERT_EQ(lines(text).size(), 1u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1);
  }
  // A restart reopens the file; old records stay in front of the new ones.
  {
    auto file = platform::AppendFile::openOwned(log);
    writeRecord(recordOf(FileAccessLogEntry(event(2))), file);
    writeRecord(recordOf(FileAccessLogEntry(event(3, "/x y/\"q\""))), file);
  }
  const auto all = lines(readFile(log));
  ASSERT_EQ(all.size(), 3u);
  const std::vector<std::string> order = {"accessType", "action",      "decision",   "gid",           "group",
                                          "path",       "pid",         "policyName", "policyVersion", "ppid",
                                          "process",    "processPath", "timestamp",  "uid",           "user"};
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i]);
    // ordered_json keeps the keys as they stand in the text. The plain json type would sort them
    // and so hide a wrong order.
    const auto object = nlohmann::ordered_json::parse(all[i]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    EXPECT_EQ(keys, order);
    EXPECT_EQ(object["pid"], static_cast<std::int64_t>(i + 1));
    // No whitespace outside string values: strip the strings and look.
    const std::string outside = std::regex_replace(all[i], std::regex(R"("([^"\\]|\\.)*")"), "");
    // The pattern takes a backslash together with the character after it, so the escaped quotes in
    // the third record do not end its string early.
    EXPECT_EQ(outside.find_first_of(" \t\r\n"), std::string::npos) << outside;
  }
  EXPECT_NE(all[0].find(R"("path":"\/Users\/a\/b.txt")"), std::string::npos);
  EXPECT_NE(all[2].find(R"("path":"\/x y\/\"q\"")"), std::string::npos);
}

// Sets the file size limit for the scope and keeps SIGXFSZ from killing the process,
// so that writes past it fail with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The signal must be ignored before the limit drops, as its default action ends the process.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit changes. With the hard limit untouched, the destructor can raise it
    // again without privileges.
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  // Undone in reverse: the limit goes up first, so the old signal handling never meets the lowered
  // limit.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(WriteRecord, FailedWriteLeavesOnlyWholeLinesAndIsLogged) {
  TempDir dir;
  const std::string log = dir / "log.json";
  createEmpty(log);
  testing::ScopedLogCapture capture;
  auto file = platform::AppendFile::openOwned(log);
  writeRecord(recordOf(FileAccessLogEntry(event(1))), file);
  // Records for pid 1 and pid 2 have the same length, as only single digits differ. A room of
  // before.size() - 1 thus cuts off just the final newline of the second record.
  const std::string before = readFile(log);

  // Room for part of the next record only: the kernel writes what fits, then refuses.
  for (const rlim_t room : {rlim_t{0}, rlim_t{1}, rlim_t{100}, rlim_t{before.size() - 1}}) {
    SCOPED_TRACE(room);
    // Emptied for each round, because exactly one message is expected from each failed write.
    capture->clear();
    {
      // The inner block restores the limit before the file is checked and before the last record
      // is written.
      FileSizeLimit limit(before.size() + room);
      try {
        writeRecord(recordOf(FileAccessLogEntry(event(2))), file);
        FAIL() << "write past the size limit succeeded";
      } catch (const platform::SystemError& error) {
        EXPECT_EQ(error.code(), EFBIG);
        EXPECT_EQ(std::string(error.what()), "write " + log + ": File too large");
      }
    }
    EXPECT_EQ(readFile(log), before);
    EXPECT_EQ(capture->errorMessages(),
              std::vector<std::string>{"Error writing to output file: write " + log + ": File too large"});
  }
  // The handle stays usable: the next record lands right after the last whole line.
  writeRecord(recordOf(FileAccessLogEntry(event(3))), file);
  const auto all = lines(readFile(log));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[1].find("\"pid\":3,"), std::string::npos);
}

// A real full filesystem: a small tmpfs in a private mount namespace (root or user
// namespaces needed; skipped where neither is available).
TEST(WriteRecord, FullFilesystemKeepsWholeLines) {
  TempDir dir;
  const std::string mountPoint = dir / "fs";
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit throughout, so it runs neither the destructors nor the rest of the
  // test program it was copied from. Its exit code is all the parent learns.
  if (child == 0) {
    // In the child: exit 0 on success, 77 to skip, anything else to fail.
    if (::unshare(CLONE_NEWNS | (::geteuid() == 0 ? 0 : CLONE_NEWUSER)) != 0) ::_exit(77);
    // Makes all mounts private first, so that the tmpfs does not spread to the namespace of the
    // parent.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=16k") != 0) ::_exit(77);
    const std::string log = mountPoint + "/log.json";
    platform::createFileIfMissing(log);
    auto file = platform::AppendFile::openOwned(log);
    testing::ScopedLogCapture capture;
    // A path of 300 characters makes each record longer than that, so 16 KiB is used up after some
    // dozens of rounds, far from 10000.
    for (int i = 1; i < 10000; ++i) {
      try {
        writeRecord(recordOf(FileAccessLogEntry(event(i, std::string(300, 'p')))), file);
      } catch (const platform::SystemError& error) {
        const std::string text = readFile(log);
        // Record i is the one that failed, so i - 1 lines must remain, the last with its newline.
        const bool whole = !text.empty() && text.back() == '\n' && lines(text).size() == std::size_t(i - 1);
        const bool logged =
            capture->errorMessages() ==
            std::vector<std::string>{"Error writing to output file: write " + log + ": No space left on device"};
        ::umount(mountPoint.c_str());
        ::_exit(error.code() == ENOSPC && whole && logged ? 0 : 1);
      }
    }
    ::_exit(2);  // never filled up
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this must hold before the code is compared
  // with 77.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarnwick
