#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/instance_lock.h"
#include "tests/support/temp_dir.h"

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

TEST_F(FilesTest, AppendFileAppendsAtTheEndAndNeverCreates) {
  const std::string path = at("log.json");
  EXPECT_EQ(errorText([&] { AppendFile::open(path); }), "open " + path + ": No such file or directory");
  EXPECT_FALSE(fs::exists(path));

  writeFile(path, "old\n");
  auto file = AppendFile::open(path);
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
  EXPECT_EQ(errorText([&] { AppendFile::open(at("dir")); }), "open " + at("dir") + ": Is a directory");
  if (::geteuid() != 0) {
    writeFile(at("ro"), "");
    ::chmod(at("ro").c_str(), 0444);
    EXPECT_EQ(errorText([&] { AppendFile::open(at("ro")); }), "open " + at("ro") + ": Permission denied");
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
    struct stat st {};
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

// flock locks belong to an open file: a second open in the same process stands for a second
// process.
TEST_F(FilesTest, InstanceLockIsHeldOnceAndNamesItsHolder) {
  const std::string lock = at("TarnwickHelper.lock");
  EXPECT_EQ(InstanceLock::holder(lock), std::nullopt);
  {
    std::optional<InstanceLock> first = InstanceLock::acquire(lock);
    ASSERT_TRUE(first);
    EXPECT_EQ(InstanceLock::holder(lock), ::getpid());
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    const std::string before = readFile(lock);
    EXPECT_FALSE(InstanceLock::acquire(lock));
    EXPECT_EQ(readFile(lock), before) << "the refused one wrote to the file";
  }
  // Released with its holder; a stale id in the file does not matter.
  writeFile(lock, "99999999\n");
  EXPECT_TRUE(InstanceLock::acquire(lock));

  fs::create_symlink(lock, at("link.lock"));
  EXPECT_THROW(InstanceLock::acquire(at("link.lock")), UnsafeFileError);
  writeFile(at("garbage.lock"), "12ab\n");
  EXPECT_EQ(InstanceLock::holder(at("garbage.lock")), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::platform
