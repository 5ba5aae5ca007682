#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

class InstanceLockTest : public ::testing::Test {
 protected:
  std::string at(const std::string& relative) const { return root_ / relative; }

  testing::TempDir root_{"tarnwick-lock"};
};

// flock locks belong to an open file: a second open in the same process stands for a second
// process.
TEST_F(InstanceLockTest, IsHeldOnceAndNamesItsHolder) {
  const std::string lock = at("TarnwickHelper.lock");
  EXPECT_EQ(InstanceLock::holder(lock), std::nullopt);
  {
    std::optional<InstanceLock> first = InstanceLock::acquire(lock);
    ASSERT_TRUE(first);
    EXPECT_EQ(InstanceLock::holder(lock), ::getpid());
    struct stat st = {};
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
