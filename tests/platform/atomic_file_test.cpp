/*
 * Checks file replacement by its results on disk: the permission bits under different umasks, and
 * the content and directory listing after threads race on one path.
 */
#include "platform/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::readFile;
using testing::TempDir;

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(AtomicFile, NewFileGets0644WhateverTheUmask) {
  TempDir tmp;
  // A plain 0644 creation would come out as 0640 under umask 027; umask 0 would expose a wider
  // mode.
  for (mode_t mask : {mode_t{027}, mode_t{0}}) {
    // The umask is process-wide, so it is put back before the ASSERT, which can leave the test
    // early.
    const mode_t old = ::umask(mask);
    platform::replaceFileAtomically(tmp / "f", "x");
    ::umask(old);
    struct stat st = {};
    ASSERT_EQ(::stat((tmp / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "umask " << mask;
  }
}

TEST(AtomicFile, ConcurrentReplacementsLeaveOneWholeContent) {
  TempDir tmp;
  const std::string file = tmp / "f";
  std::vector<std::thread> writers;
  // Eight threads, 'a' to 'h', each write their own letter 20 times.
  for (char c = 'a'; c < 'i'; ++c) {
    writers.emplace_back([&, c] {
      for (int i = 0; i < 20; ++i) platform::replaceFileAtomically(file, std::string(100000, c));
    });
  }
  for (auto& w : writers) w.join();
  std::string content = readFile(file);
  ASSERT_EQ(content.size(), 100000u);
  // One letter throughout means no two writers' data mixed.
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
  // Any leftover temporary file would appear here as a second name.
  EXPECT_THAT(filesIn(tmp.path()), ElementsAre("f"));
}

}  // namespace
}  // namespace tarnwick
