// The file operations on a temporary directory. write(2) is replaced in this program so that
// one append can fail part-way on a chosen file; every other write goes through untouched.
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "tests/support/temp_dir.h"

namespace {

// The write(2) of the file under test, replaced for one append: the first call runs
// `beforeFirst` (the other process) and then writes a few bytes, every later call fails.
struct WriteHook {
  bool armed = false;
  dev_t device = 0;
  ino_t inode = 0;
  int calls = 0;
  std::function<void()> beforeFirst;
};
WriteHook hook;

ssize_t realWrite(int fd, const void* buffer, std::size_t count) {
  return static_cast<ssize_t>(::syscall(SYS_write, fd, buffer, count));
}

bool isHooked(int fd) {
  struct stat st = {};
  return hook.armed && ::fstat(fd, &st) == 0 && st.st_dev == hook.device && st.st_ino == hook.inode;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buffer, std::size_t count) {
  if (!isHooked(fd)) return realWrite(fd, buffer, count);
  if (hook.calls++ == 0) {
    hook.beforeFirst();
    return realWrite(fd, buffer, std::min<std::size_t>(count, 10));
  }
  errno = ENOSPC;
  return -1;
}

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

class FilesTest : public ::testing::Test {
 protected:
  std::string at(const std::string& relative) const { return root_ / relative; }

  testing::TempDir root_{"tarnwick-files"};
};

std::string errorText(const std::function<void()>& action, int* code = nullptr) {
  try {
    action();
  } catch (const SystemError& error) {
    if (code) *code = error.code();
    return error.what();
  }
  return "no error";
}

TEST_F(FilesTest, CreateDirectoriesMakesEveryMissingLevel) {
  const std::string deep = at("Library/Preferences/Tarnwick");
  createDirectories(deep);
  EXPECT_TRUE(fs::is_directory(deep));
  createDirectories(deep);  // existing: success
  createDirectories(at("a//b/"));
  EXPECT_TRUE(fs::is_directory(at("a/b")));
  createDirectories("/");
  createDirectories(root_.path());

  writeFile(at("file"), "x");
  int code = 0;
  EXPECT_EQ(errorText([&] { createDirectories(at("file")); }, &code), "mkdir " + at("file") + ": Not a directory");
  EXPECT_EQ(code, ENOTDIR);
  EXPECT_EQ(errorText([&] { createDirectories(at("file/sub")); }, &code), "mkdir " + at("file") + ": Not a directory");
  EXPECT_EQ(readFile(at("file")), "x");
}

TEST_F(FilesTest, CreateFileIfMissingCreatesEmptyAndLeavesExistingAlone) {
  const std::string log = at("log.json");
  createFileIfMissing(log);
  EXPECT_TRUE(fs::is_regular_file(log));
  EXPECT_EQ(fs::file_size(log), 0u);

  writeFile(log, "{\"kept\":1}\n");
  createFileIfMissing(log);
  EXPECT_EQ(readFile(log), "{\"kept\":1}\n");

  fs::create_directory(at("dir"));
  createFileIfMissing(at("dir"));  // something is there: left alone
  EXPECT_TRUE(fs::is_directory(at("dir")));

  int code = 0;
  EXPECT_EQ(errorText([&] { createFileIfMissing(at("missing/log.json")); }, &code),
            "create " + at("missing/log.json") + ": No such file or directory");
  EXPECT_EQ(code, ENOENT);
}

TEST_F(FilesTest, AppendFileAppendsAtTheEnd) {
  const std::string path = at("log.json");
  writeFile(path, "old\n");
  auto file = AppendFile::openOwned(path);
  EXPECT_EQ(file.path(), path);
  file.append("one\n");
  file.append("");
  file.sync();
  writeFile(path + ".other", "");  // unrelated

  // A move keeps the one descriptor; the moved-from handle is closed.
  AppendFile moved = std::move(file);
  moved.append("two\n");
  EXPECT_EQ(readFile(path), "old\none\ntwo\n");

  // Append mode: writes land at the end even after someone else grew the file.
  std::ofstream(path, std::ios::app) << "outside\n";
  moved.append("three\n");
  EXPECT_EQ(readFile(path), "old\none\ntwo\noutside\nthree\n");

  // The moved-from handle holds no descriptor any more.
  EXPECT_EQ(errorText([&] { file.append("x"); }), "write: Bad file descriptor");
}

TEST_F(FilesTest, AppendFileRefusesDirectoriesAndUnwritableFiles) {
  fs::create_directory(at("dir"));
  EXPECT_EQ(errorText([&] { AppendFile::openOwned(at("dir")); }), "open " + at("dir") + ": Is a directory");
  if (::geteuid() != 0) {
    writeFile(at("ro"), "");
    ::chmod(at("ro").c_str(), 0444);
    EXPECT_EQ(errorText([&] { AppendFile::openOwned(at("ro")); }), "open " + at("ro") + ": Permission denied");
  }
}

TEST_F(FilesTest, OwnFilesGetExactModesAndRefuseWhatWasPlanted) {
  const mode_t saved = ::umask(0);
  createDirectories(at("open/deep"));
  AppendFile::openOwned(at("open/deep/log.json")).append("x\n");
  replaceFileAtomically(at("open/policy.plist"), "policy");
  ::umask(077);
  createDirectories(at("closed/deep"));
  AppendFile::openOwned(at("closed/deep/log.json"));
  replaceFileAtomically(at("closed/policy.plist"), "policy");
  ::umask(saved);
  const auto mode = [](const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  for (const std::string top : {"open", "closed"}) {
    EXPECT_EQ(mode(at(top)), 0755u) << top;
    EXPECT_EQ(mode(at(top + "/deep")), 0755u) << top;
    EXPECT_EQ(mode(at(top + "/deep/log.json")), 0644u) << top;
    EXPECT_EQ(mode(at(top + "/policy.plist")), 0644u) << top;
  }

  // An existing log.json writable by others loses that; one planted as a FIFO is refused
  // without hanging.
  writeFile(at("shared.json"), "", 0666);
  AppendFile::openOwned(at("shared.json"));
  EXPECT_EQ(mode(at("shared.json")), 0644u);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  try {
    AppendFile::openOwned(at("fifo"));
    ADD_FAILURE() << "a FIFO was opened as a record file";
  } catch (const UnsafeFileError& e) {
    EXPECT_EQ(std::string(e.what()), "open " + at("fifo") + ": is not a regular file");
  }
}

// A record whose write fails part-way is cut back from where it landed in the file, even when
// another process changed log.json between the last look at its length and the write.
TEST(AppendFileCutBack, RemovesOnlyThePartialRecordWhateverAnotherWriterDid) {
  const std::string kept = "{\"pid\":1}\n";
  const std::string other = "{\"other\":true}\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> otherProcess;
    std::string expected;
  };
  const Case cases[] = {
      {"nobody else", [](const std::string&) {}, kept},
      {"another writer appended",
       [&](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(realWrite(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
         ::close(fd);
       },
       kept + other},
      {"the file was emptied", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir / "log.json";
    writeFile(path, kept);
    auto file = AppendFile::openOwned(path);
    struct stat st = {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    hook = WriteHook{true, st.st_dev, st.st_ino, 0, [&] { c.otherProcess(path); }};
    try {
      file.append("{\"pid\":2,\"path\":\"\\/a\\/b\"}\n");
      ADD_FAILURE() << "a failing write reported success";
    } catch (const SystemError& error) {
      EXPECT_EQ(error.code(), ENOSPC);
    }
    EXPECT_EQ(hook.calls, 2) << "the hook did not see the writes";
    hook = WriteHook{};
    EXPECT_EQ(readFile(path), c.expected);
  }
}

}  // namespace
}  // namespace tarnwick::platform
