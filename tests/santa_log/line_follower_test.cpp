// The follower hands over each terminated line once, holds a partial one back, and keeps
// following santa.log across rotation by renaming and by truncation.
#include "santa_log/line_follower.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

using testing::appendText;
using testing::TempDir;

class LineFollowerTest : public ::testing::Test {
 protected:
  // Reads what is there now and returns the lines handed over, checking that every block
  // consists of whole lines.
  std::vector<std::string> read(LineFollower& follower) {
    std::vector<std::string> lines;
    follower.readAvailable([&](std::string_view block) {
      EXPECT_FALSE(block.empty());
      EXPECT_EQ(block.back(), '\n');
      std::size_t start = 0;
      for (std::size_t nl; (nl = block.find('\n', start)) != std::string_view::npos; start = nl + 1) {
        lines.emplace_back(block.substr(start, nl - start));
      }
    });
    return lines;
  }

  LineFollower openAtEnd() {
    LineFollower follower(log);
    follower.seekToEnd();
    return follower;
  }

  TempDir dir;
  std::string log = dir / "santa.log";
};

using Lines = std::vector<std::string>;

TEST_F(LineFollowerTest, ReadsOnlyWhatIsAppendedEachLineOnce) {
  appendText(log, "old 1\nold 2\npartial old");
  LineFollower follower = openAtEnd();
  EXPECT_EQ(read(follower), Lines{});

  appendText(log, "a\nb\n");
  EXPECT_EQ(read(follower), (Lines{"a", "b"}));
  EXPECT_EQ(read(follower), Lines{});
  appendText(log, "\nc\n");
  EXPECT_EQ(read(follower), (Lines{"", "c"}));
}

TEST_F(LineFollowerTest, HoldsAPartialLineUntilItsLineFeed) {
  appendText(log, "");
  LineFollower follower = openAtEnd();
  appendText(log, "first\nsec");
  EXPECT_EQ(read(follower), Lines{"first"});
  appendText(log, "ond");
  EXPECT_EQ(read(follower), Lines{});
  appendText(log, "\nthird\n");
  EXPECT_EQ(read(follower), (Lines{"second", "third"}));
}

TEST_F(LineFollowerTest, KeepsCarriageReturnsAndInvalidUtf8AsBytes) {
  appendText(log, "");
  LineFollower follower = openAtEnd();
  static constexpr char bytes[] = "crlf\r\nbad \xff\xfe utf8\n\0nul\n";
  appendText(log, std::string(bytes, sizeof bytes - 1));
  EXPECT_EQ(read(follower), (Lines{"crlf\r", "bad \xff\xfe utf8", std::string("\0nul", 4)}));
}

TEST_F(LineFollowerTest, HandlesLinesLongerThanAnyReadChunk) {
  appendText(log, "");
  LineFollower follower = openAtEnd();
  const std::string longLine(700 * 1024, 'x');
  // Arrives in pieces, read between each, as a slow writer would leave it.
  for (std::size_t at = 0; at < longLine.size(); at += 100 * 1024) {
    appendText(log, longLine.substr(at, 100 * 1024));
    EXPECT_EQ(read(follower), Lines{});
  }
  appendText(log, "\nshort\n" + longLine + "\n");
  const Lines lines = read(follower);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], longLine);
  EXPECT_EQ(lines[1], "short");
  EXPECT_EQ(lines[2], longLine);
}

TEST_F(LineFollowerTest, FollowsRotationByRenaming) {
  appendText(log, "before\n");
  LineFollower follower = openAtEnd();
  appendText(log, "old 1\n");
  EXPECT_EQ(read(follower), Lines{"old 1"});

  std::filesystem::rename(log, dir / "santa.log.0");
  // The writer still holds the old file for a while; nothing is at the path yet.
  appendText(dir / "santa.log.0", "old 2\nold unfinished");
  EXPECT_EQ(read(follower), Lines{"old 2"});

  appendText(dir / "santa.log.0", " still old\nold 3\n");
  appendText(log, "new 1\nnew 2\n");
  EXPECT_EQ(read(follower), (Lines{"old unfinished still old", "old 3", "new 1", "new 2"}));

  appendText(dir / "santa.log.0", "late in old file\n");
  appendText(log, "new 3\n");
  EXPECT_EQ(read(follower), Lines{"new 3"});
}

TEST_F(LineFollowerTest, DropsAnUnfinishedLineOfAFileRotatedAway) {
  appendText(log, "");
  LineFollower follower = openAtEnd();
  appendText(log, "cut off");
  EXPECT_EQ(read(follower), Lines{});
  std::filesystem::rename(log, dir / "santa.log.0");
  appendText(log, "new\n");
  EXPECT_EQ(read(follower), Lines{"new"});
}

TEST_F(LineFollowerTest, ReadsAgainFromTheStartAfterTruncation) {
  appendText(log, "a fairly long line that was there before\n");
  LineFollower follower = openAtEnd();
  appendText(log, "one\nhalf");
  EXPECT_EQ(read(follower), Lines{"one"});

  // Copy-and-truncate: the file is emptied in place and written again from its start.
  ASSERT_EQ(::truncate(log.c_str(), 0), 0);
  EXPECT_EQ(read(follower), Lines{});
  appendText(log, "two\n");
  EXPECT_EQ(read(follower), Lines{"two"});

  // Emptied and refilled between two reads: found as long as the file is still shorter.
  ASSERT_EQ(::truncate(log.c_str(), 0), 0);
  appendText(log, "3\n");
  EXPECT_EQ(read(follower), Lines{"3"});
}

TEST_F(LineFollowerTest, OpeningAMissingFileFailsWithThePath) {
  try {
    LineFollower follower(log);
    FAIL() << "opened a missing file";
  } catch (const platform::SystemError& e) {
    EXPECT_EQ(std::string(e.what()), "open " + log + ": No such file or directory");
  }
}

}  // namespace
}  // namespace tarnwick
