// A record whose write fails part-way is cut back from where it landed in the file, even when
// another process changed log.json between the last look at its length and the write.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>

#include "platform/error.h"
#include "platform/files.h"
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
  struct stat st {};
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

namespace tarnwick {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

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
    TempDir dir;
    const std::string path = dir / "log.json";
    writeFile(path, kept);
    auto file = platform::AppendFile::open(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    hook = WriteHook{true, st.st_dev, st.st_ino, 0, [&] { c.otherProcess(path); }};
    try {
      file.append("{\"pid\":2,\"path\":\"\\/a\\/b\"}\n");
      ADD_FAILURE() << "a failing write reported success";
    } catch (const platform::SystemError& error) {
      EXPECT_EQ(error.code(), ENOSPC);
    }
    EXPECT_EQ(hook.calls, 2) << "the hook did not see the writes";
    hook = WriteHook{};
    EXPECT_EQ(readFile(path), c.expected);
  }
}

}  // namespace
}  // namespace tarnwick
