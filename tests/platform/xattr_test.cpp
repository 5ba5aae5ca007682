// Reading one extended attribute: exact bytes, absence, links, and a value that changes size
// while it is read.
#include "platform/xattr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/xattr.h>

#include "tests/support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

class RefscoutXattr : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(file_) << "payload";
    if (::setxattr(file_.c_str(), "user.probe", "1", 1, 0) != 0) {
      GTEST_SKIP() << dir_.path() << " takes no user extended attributes; set TMPDIR to a directory that does";
    }
  }

  void set(const std::string& path, const char* name, const std::string& value) {
    ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << name;
  }

  testing::TempDir dir_{"refscout-xattr"};
  std::string file_ = dir_ / "file";
};

TEST_F(RefscoutXattr, ReadsExactBytes) {
  const std::string binary("bplist00\0\x01\xff tail", 16);
  set(file_, "user.binary", binary);
  set(file_, "user.empty", "");
  EXPECT_EQ(readExtendedAttribute(file_.c_str(), "user.binary"), binary);
  EXPECT_EQ(readExtendedAttribute(file_.c_str(), "user.empty"), std::string());  // present, empty
  EXPECT_EQ(readExtendedAttribute(file_.c_str(), "user.absent"), std::nullopt);
}

TEST_F(RefscoutXattr, FollowsSymbolicLinks) {
  set(file_, "user.where", "here");
  fs::create_symlink("file", dir_ / "link");
  fs::create_symlink("nowhere", dir_ / "dangling");
  EXPECT_EQ(readExtendedAttribute((dir_ / "link").c_str(), "user.where"), "here");
  EXPECT_EQ(readExtendedAttribute((dir_ / "dangling").c_str(), "user.where"), std::nullopt);
  EXPECT_EQ(readExtendedAttribute((dir_ / "missing").c_str(), "user.where"), std::nullopt);
  EXPECT_EQ(readExtendedAttribute("", "user.where"), std::nullopt);
}

TEST_F(RefscoutXattr, ValueChangingSizeIsReadWhole) {
  // A writer cycles through an empty, a short and a long value; every read must see one of them
  // whole, never a truncated or padded mix, and never nothing.
  const std::string values[] = {std::string(), std::string(16, 's'), std::string(3000, 'l')};
  set(file_, "user.flip", values[0]);
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  std::thread writer([&] {
    for (int i = 1; !stop.load(); i = (i + 1) % 3) {
      const std::string& v = values[i];
      ::setxattr(file_.c_str(), "user.flip", v.data(), v.size(), 0);
      ++writes;
    }
  });
  // Keep reading until the writer has had its turns; on a busy machine threads seldom overlap.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int bad = 0;
  int missing = 0;
  for (long reads = 0; (reads < 20000 || writes.load() < 20000) && std::chrono::steady_clock::now() < deadline;
       ++reads) {
    const auto value = readExtendedAttribute(file_.c_str(), "user.flip");
    if (!value) {
      ++missing;  // a value that grew must be asked for again, not given up
    } else if (*value != values[0] && *value != values[1] && *value != values[2]) {
      ++bad;
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(missing, 0);
}

}  // namespace
}  // namespace tarnwick::platform
