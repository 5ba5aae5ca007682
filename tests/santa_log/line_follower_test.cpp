// The follower hands over each terminated line once, holds a partial one back, and keeps
// following santa.log across rotation by renaming and by truncation.
#include "santa_log/line_follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "tests/support/gzip.h"
#include "tests/support/memory_log_sink.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

using testing::appendText;
using testing::gzipFile;
using testing::TempDir;

class LineFollowerTest : public ::testing::Test {
 protected:
  // Reads what is there now and returns the lines handed over, checking that every block
  // consists of whole lines.
  std::vector<std::string> read(LineFollower& follower) {
    // Lines are copied out of the block, since the view is only relied on during the callback. An
    // empty line gives an empty string, so the tests can tell it from no line at all.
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

  // The file must exist already, because the constructor throws for a missing one. That is why
  // many tests first append an empty text: it creates the file and leaves the follower at offset
  // 0.
  LineFollower openAtEnd() {
    LineFollower follower(log);
    follower.seekToEnd();
    return follower;
  }

  // A new follower taking up `from`, as after a restart.
  LineFollower resumed(const ReadPosition& from) {
    LineFollower follower(log);
    follower.resume(from);
    return follower;
  }

  // The copy has to come first, or the truncation would destroy what it should hold. The target
  // name must be free, since copy_file without options throws on an existing file; tests that
  // rotate again therefore rename the earlier copy first. The file at the log path stays the same
  // one, only emptied.
  void copyTruncate(const std::string& copyName) {
    std::filesystem::copy_file(log, dir / copyName);
    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
  }

  // Must stay declared before the log path, whose initializer uses it; members are initialized in
  // order of declaration.
  TempDir dir;
  std::string log = dir / "santa.log";
  // The error lines logged: skipped lines, lines that may have been lost.
  std::vector<std::string> reports() { return logged.sink().errorMessages(); }
  testing::ScopedLogCapture logged;
};

using Lines = std::vector<std::string>;

TEST_F(LineFollowerTest, ReadsOnlyWhatIsAppendedEachLineOnce) {
  appendText(log, "old 1\nold 2\npartial old");
  LineFollower follower = openAtEnd();
  EXPECT_EQ(read(follower), Lines{});

  // On disk the "a" completes "partial old", but the follower started at the end of the file, in
  // the middle of that line. It hands over just the bytes after its start, so the line arrives as
  // "a".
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
  // Still no line feed, so the second read must return nothing and yet keep "sec" and "ond"
  // together for the third.
  appendText(log, "ond");
  EXPECT_EQ(read(follower), Lines{});
  appendText(log, "\nthird\n");
  EXPECT_EQ(read(follower), (Lines{"second", "third"}));
}

TEST_F(LineFollowerTest, KeepsCarriageReturnsAndInvalidUtf8AsBytes) {
  appendText(log, "");
  LineFollower follower = openAtEnd();
  // The array's size keeps the NUL in the middle, where a plain C string would end; the
  // subtraction drops only the terminating zero of the literal.
  static constexpr char bytes[] = "crlf\r\nbad \xff\xfe utf8\n\0nul\n";
  appendText(log, std::string(bytes, sizeof bytes - 1));
  EXPECT_EQ(read(follower), (Lines{"crlf\r", "bad \xff\xfe utf8", std::string("\0nul", 4)}));
}

TEST_F(LineFollowerTest, LinesUpToTheLimitArriveWholeLongerOnesAreSkippedOnce) {
  appendText(log, "");
  LineFollower follower(log, {100 * 1024});
  follower.seekToEnd();
  const std::string atLimit(100 * 1024, 'x');
  // Arrives in pieces, read between each, as a slow writer would leave it.
  for (std::size_t at = 0; at < atLimit.size(); at += 30 * 1024) {
    // Four pieces arrive: three of 30720 bytes and a last one of 10240, together exactly the limit
    // of 102400. The held part grows to the full limit without a line being handed over or given
    // up.
    appendText(log, atLimit.substr(at, 30 * 1024));
    EXPECT_EQ(read(follower), Lines{});
  }
  // The line feed does not count towards the length, so the first line just fits. The second long
  // line has one byte more and must vanish without taking "after" with it.
  appendText(log, "\nshort\n" + atLimit + "y\nafter\n");
  const Lines lines = read(follower);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], atLimit);
  EXPECT_EQ(lines[1], "short");
  EXPECT_EQ(lines[2], "after");
  // The skipped line starts behind the 102400 bytes of the first line, its line feed and the six
  // bytes of "short" with its own: offset 102407.
  EXPECT_EQ(reports(), Lines{"Skipped a line of 102401 bytes, longer than the limit of 102400, at offset " +
                             std::to_string(atLimit.size() + 7) + " of " + log});
}

TEST_F(LineFollowerTest, SkipsOverlongLinesWhereverTheyFallInBoundedMemory) {
  appendText(log, "");
  LineFollower follower(log, {16});
  follower.seekToEnd();
  // Inside one read, between short lines; then one far longer than any read, unterminated
  // for a while.
  appendText(log, "a\n" + std::string(17, 'l') + "\nb\n" + std::string(16, 'k') + "\n");
  // The 17 bytes are dropped and the 16 bytes pass, which fixes the limit as inclusive for lines
  // that arrive within one read as well.
  EXPECT_EQ(read(follower), (Lines{"a", "b", std::string(16, 'k')}));
  const std::string huge(3 * 1024 * 1024, 'h');
  appendText(log, "c\n" + huge);
  EXPECT_EQ(read(follower), Lines{"c"});
  // The second half belongs to the line already being skipped. It must not be taken for a new
  // line, and the report counts both halves: twice 3145728 bytes is 6291456.
  appendText(log, huge + "\nd\n");
  EXPECT_EQ(read(follower), Lines{"d"});
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports()[0], "Skipped a line of 17 bytes, longer than the limit of 16, at offset 2 of " + log);
  // The earlier lines take 2, 18, 2 and 17 bytes with their line feeds, 39 in all, and "c" takes 2
  // more, so the huge line starts at offset 41.
  EXPECT_EQ(reports()[1], "Skipped a line of 6291456 bytes, longer than the limit of 16, at offset 41 of " + log);
  // The position after the skipped line resumes at "d", not inside the long line.
  LineFollower again = resumed(follower.position());
  appendText(log, "e\n");
  EXPECT_EQ(read(again), Lines{"e"});
}

TEST_F(LineFollowerTest, FollowsRotationByRenaming) {
  appendText(log, "before\n");
  LineFollower follower = openAtEnd();
  appendText(log, "old 1\n");
  EXPECT_EQ(read(follower), Lines{"old 1"});

  std::filesystem::rename(log, dir / "santa.log.0");
  // The writer still holds the old file for a while; nothing is at the path yet.
  appendText(dir / "santa.log.0", "old 2\nold unfinished");
  // With no file at the path the follower stays on the one it has open, which is now santa.log.0,
  // and goes on holding back its unfinished line.
  EXPECT_EQ(read(follower), Lines{"old 2"});

  appendText(dir / "santa.log.0", " still old\nold 3\n");
  appendText(log, "new 1\nnew 2\n");
  // The old file is read to its end before the new one, so the held "old unfinished" is completed
  // by what the writer added after the rename.
  EXPECT_EQ(read(follower), (Lines{"old unfinished still old", "old 3", "new 1", "new 2"}));

  // The follower has moved on to the new file by now. A line the writer adds to the old one after
  // that is not handed over.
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
  // The unfinished text must neither be handed over as a line nor be put in front of the first
  // line of the new file, which would give "cut offnew".
  EXPECT_EQ(read(follower), Lines{"new"});
}

TEST_F(LineFollowerTest, ReadsAgainFromTheStartAfterTruncation) {
  appendText(log, "a fairly long line that was there before\n");
  LineFollower follower = openAtEnd();
  appendText(log, "one\nhalf");
  EXPECT_EQ(read(follower), Lines{"one"});

  // Copy-and-truncate: the file is emptied in place and written again from its start.
  ASSERT_EQ(::truncate(log.c_str(), 0), 0);
  // This read sees the file empty while the position is at 45, and returns nothing. The held
  // "half" is gone with the old contents and must not be joined to "two" below.
  EXPECT_EQ(read(follower), Lines{});
  appendText(log, "two\n");
  EXPECT_EQ(read(follower), Lines{"two"});

  // Emptied and refilled between two reads: found as long as the file is still shorter.
  ASSERT_EQ(::truncate(log.c_str(), 0), 0);
  // The file now has 2 bytes and the position is 4, after "two" and its line feed, so its size
  // alone shows that it was cut.
  appendText(log, "3\n");
  EXPECT_EQ(read(follower), Lines{"3"});
}

TEST_F(LineFollowerTest, CopyAndTruncateAfterABurstReadsTheRestFromTheCopy) {
  appendText(log, "before\n");
  LineFollower follower = openAtEnd();
  appendText(log, "one\n");
  EXPECT_EQ(read(follower), Lines{"one"});
  appendText(log, "two\nthree\n");  // not read before the rotation
  // The copy holds 21 bytes and the position is 11, after "before" and "one". What follows there,
  // "two" and "three", now exists only in the copy and has to come before "four".
  copyTruncate("santa.log.1");
  appendText(log, "four\n");
  EXPECT_EQ(read(follower), (Lines{"two", "three", "four"}));
  appendText(log, "five\n");
  EXPECT_EQ(read(follower), Lines{"five"});
  EXPECT_EQ(reports(), Lines{});
}

TEST_F(LineFollowerTest, ASmallFileRefilledPastThePositionIsToldFromGrowth) {
  appendText(log, "");
  LineFollower follower = openAtEnd();
  appendText(log, "a1\n");
  EXPECT_EQ(read(follower), Lines{"a1"});
  appendText(log, "a2\n");
  copyTruncate("santa.log.1");
  // The position is 3 and the refilled file has 30 bytes, so by size it looks like an append.
  // Reading on from offset 3 would lose "a2" and start inside the first new line.
  appendText(log, "b1, longer than all before\nb2\n");
  EXPECT_EQ(read(follower), (Lines{"a2", "b1, longer than all before", "b2"}));
  EXPECT_EQ(reports(), Lines{});
}

TEST_F(LineFollowerTest, ACopyAndTruncateBetweenTwoReadsOfOnePollLosesNothing) {
  appendText(log, "");
  LineFollower follower = openAtEnd();
  appendText(log, "a1\n");
  Lines lines;
  bool rotated = false;
  follower.readAvailable([&](std::string_view block) {
    // Strips the line feed and takes the block as a single line. Two lines in one block would end
    // up in one element and fail the comparison below.
    lines.emplace_back(block.substr(0, block.size() - 1));
    // The callback runs again for the later blocks, and the rotation must happen only once: a
    // second copy to the same name would throw.
    if (rotated) return;
    rotated = true;
    // While the first block is handled: more lines, then copied, truncated and refilled past
    // the position, before the follower reads again.
    appendText(log, "a2\n");
    copyTruncate("santa.log.1");
    appendText(log, "b1, longer than all before\n");
  });
  EXPECT_EQ(lines, (Lines{"a1", "a2", "b1, longer than all before"}));
  EXPECT_EQ(reports(), Lines{});
}

TEST_F(LineFollowerTest, AFileCopiedAndTruncatedBeforeItsFirstReadIsReadFromTheCopy) {
  appendText(log, "");
  // The follower starts at offset 0 of an empty file, so there are no bytes before its position by
  // which to recognize a file. This older file must still not be handed over as if it were new.
  appendText(dir / "santa.log.1", "older, already rotated\n");
  LineFollower follower = openAtEnd();
  EXPECT_EQ(read(follower), Lines{});
  appendText(log, "a1\na2\n");
  // Frees the name santa.log.1 for the new copy, as a rotation with numbered names does.
  std::filesystem::rename(dir / "santa.log.1", dir / "santa.log.2");
  copyTruncate("santa.log.1");
  appendText(log, "b1\n");
  EXPECT_EQ(read(follower), (Lines{"a1", "a2", "b1"}));
  EXPECT_EQ(reports(), Lines{});
}

// The same, then the file renamed away with no new santa.log and compressed at once, all
// between two reads: the copy still comes first, then the compressed file, then santa.log.
TEST_F(LineFollowerTest, AFileCopiedAndTruncatedBeforeItsFirstReadThenCompressedAwayIsReadFromTheCopy) {
  for (const bool renamedOnly : {false, true}) {
    SCOPED_TRACE(renamedOnly ? "renamed, not compressed" : "renamed and compressed");
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    appendText(log, "");
    LineFollower follower = openAtEnd();
    EXPECT_EQ(read(follower), Lines{});
    appendText(log, "a1\na2\n");
    copyTruncate("santa.log-20261216-000001");
    appendText(log, "b1\n");
    std::filesystem::rename(log, dir / "santa.log-20261216-000002");
    if (!renamedOnly) gzipFile(dir / "santa.log-20261216-000002");
    EXPECT_EQ(read(follower), (Lines{"a1", "a2", "b1"}));
    appendText(log, "c1\n");
    EXPECT_EQ(read(follower), (Lines{"c1"}));
    EXPECT_EQ(reports(), Lines{});
  }
}

TEST_F(LineFollowerTest, SeveralRotationsBetweenTwoReadsAreReadInOrder) {
  appendText(log, "");
  LineFollower follower = openAtEnd();
  appendText(log, "a1\n");
  EXPECT_EQ(read(follower), Lines{"a1"});
  appendText(log, "a2\n");
  copyTruncate("santa.log.1");
  appendText(log, "b1\n");
  std::filesystem::rename(dir / "santa.log.1", dir / "santa.log.2");
  copyTruncate("santa.log.1");
  appendText(log, "c1\n");
  // At this point santa.log.2 holds "a1" and "a2", santa.log.1 holds "b1" and santa.log holds
  // "c1". The reading order is thus from the highest number down, starting after "a1".
  EXPECT_EQ(read(follower), (Lines{"a2", "b1", "c1"}));

  // The same by renaming: our file ends up as santa.log.1, santa.log.0 came after it.
  appendText(log, "c2\n");
  std::filesystem::rename(log, dir / "santa.log.0");
  appendText(log, "d1\n");
  // The rename replaces the earlier santa.log.1, whose "b1" was read already. Afterwards
  // santa.log.1 ends with "c2", santa.log.0 holds "d1" and santa.log gets "e1".
  std::filesystem::rename(dir / "santa.log.0", dir / "santa.log.1");
  std::filesystem::rename(log, dir / "santa.log.0");
  appendText(log, "e1\n");
  EXPECT_EQ(read(follower), (Lines{"c2", "d1", "e1"}));
  EXPECT_EQ(reports(), Lines{});
}

TEST_F(LineFollowerTest, WithoutAReadableCopyItSaysSoOnceAndReadsFromTheStart) {
  appendText(log, "");
  LineFollower follower = openAtEnd();
  appendText(log, "a1\n");
  EXPECT_EQ(read(follower), Lines{"a1"});
  appendText(log, "a2\n");
  copyTruncate("santa.log.1.xz");  // stands for a copy compressed in a form not read
  // Three bytes again, exactly as many as the position, so the size shows neither growth nor a
  // cut. The different contents must still be noticed.
  appendText(log, "b1\n");
  EXPECT_EQ(read(follower), Lines{"b1"});
  appendText(log, "b2\n");
  // Having reported the loss and started over, the follower must treat the file as its own again:
  // the later append is read normally and adds no second report.
  EXPECT_EQ(read(follower), Lines{"b2"});
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0], log +
                              " was truncated or rewritten in place and no copy holds the lines after offset 3: "
                              "reading it again from its beginning; lines may have been lost");
}

TEST_F(LineFollowerTest, ResumesFromAnyLineItHandedOver) {
  appendText(log, "old\n");
  LineFollower follower = openAtEnd();
  appendText(log, "a\nb\nc\n");
  std::vector<ReadPosition> after;
  follower.readAvailable([&](std::string_view block) {
    for (std::size_t start = 0, nl; (nl = block.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      // The position is asked for inside the callback and with a view into the block itself, not
      // with a copy of the line. The line feed is not part of the view, yet the position has to
      // lie behind it.
      after.push_back(follower.positionAfter(block.substr(start, nl - start)));
    }
  });
  ASSERT_EQ(after.size(), 3u);
  // After the last line of the block both ways of asking must agree, so a caller may save either
  // one.
  EXPECT_EQ(after[2], follower.position());
  // "old" and "a" with their line feeds take 4 and 2 bytes.
  EXPECT_EQ(after[0].offset, 6);

  LineFollower again = resumed(after[0]);
  EXPECT_EQ(read(again), (Lines{"b", "c"}));
}

// Where a follower stopped, what happened to santa.log before the next one started, and what
// that one reads.
TEST_F(LineFollowerTest, ResumesAfterWhatHappenedWhileNoneRan) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> whileDown;
    Lines expected;
    bool lossReported = false;
  };
  const auto copyTruncateTo = [](const std::string& d, const std::string& copy) {
    fs::copy_file(d + "/santa.log", d + "/" + copy);
    ASSERT_EQ(::truncate((d + "/santa.log").c_str(), 0), 0);
  };
  const Case cases[] = {
      {"appended", [](const std::string& d) { appendText(d + "/santa.log", "c\n"); }, {"b", "c"}},
      {"renamed",
       [](const std::string& d) {
         fs::rename(d + "/santa.log", d + "/santa.log.0");
         appendText(d + "/santa.log", "c\n");
       },
       {"b", "c"}},
      {"renamed twice",
       [](const std::string& d) {
         fs::rename(d + "/santa.log", d + "/santa.log.0");
         appendText(d + "/santa.log", "c\n");
         fs::rename(d + "/santa.log.0", d + "/santa.log.1");
         fs::rename(d + "/santa.log", d + "/santa.log.0");
         appendText(d + "/santa.log", "d\n");
       },
       {"b", "c", "d"}},
      {"copied and truncated",
       [&](const std::string& d) {
         copyTruncateTo(d, "santa.log.1");
         appendText(d + "/santa.log", "c\n");
       },
       {"b", "c"}},
      {"copied under a dated name",
       [&](const std::string& d) {
         copyTruncateTo(d, "santa.log-20261216");
         appendText(d + "/santa.log", "c\n");
       },
       {"b", "c"}},
      {"copied, the copy compressed",
       [&](const std::string& d) {
         copyTruncateTo(d, "santa.log.1");
         gzipFile(d + "/santa.log.1");
         appendText(d + "/santa.log", "c\n");
       },
       {"b", "c"}},
      {"copied, the copy compressed in a form not read",
       [&](const std::string& d) {
         copyTruncateTo(d, "santa.log.1.bz2");
         appendText(d + "/santa.log", "c\n");
       },
       {"c"},
       true},
      {"renamed to a dated name, then compressed",
       [](const std::string& d) {
         fs::rename(d + "/santa.log", d + "/santa.log-20261216");
         gzipFile(d + "/santa.log-20261216");
         appendText(d + "/santa.log", "c\n");
       },
       {"b", "c"}},
      {"copied and truncated three times",
       [&](const std::string& d) {
         copyTruncateTo(d, "santa.log.1");
         appendText(d + "/santa.log", "c\n");
         fs::rename(d + "/santa.log.1", d + "/santa.log.2");
         copyTruncateTo(d, "santa.log.1");
         appendText(d + "/santa.log", "d\n");
         fs::rename(d + "/santa.log.2", d + "/santa.log.3");
         fs::rename(d + "/santa.log.1", d + "/santa.log.2");
         copyTruncateTo(d, "santa.log.1");
         appendText(d + "/santa.log", "e\n");
       },
       {"b", "c", "d", "e"}},
      {"copied under dated names twice, the first copy compressed",
       [&](const std::string& d) {
         copyTruncateTo(d, "santa.log-20261216");
         appendText(d + "/santa.log", "c\n");
         gzipFile(d + "/santa.log-20261216");
         copyTruncateTo(d, "santa.log-20261217");
         appendText(d + "/santa.log", "d\n");
       },
       {"b", "c", "d"}},
      {"replaced by a copy of itself",
       [](const std::string& d) {
         fs::copy_file(d + "/santa.log", d + "/restored");
         fs::rename(d + "/restored", d + "/santa.log");
         appendText(d + "/santa.log", "c\n");
       },
       {"b", "c"}},
      {"replaced, the old one gone: the new one was never read",
       [](const std::string& d) {
         fs::remove(d + "/santa.log");
         appendText(d + "/other", "");  // keeps the old inode number from coming back at once
         appendText(d + "/santa.log", "new\n");
       },
       {"new"},
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir / std::to_string(n++);
    fs::create_directory(sub);
    log = sub + "/santa.log";
    logged->clear();
    ReadPosition stopped;
    {
      appendText(log, "old\n");
      LineFollower follower = openAtEnd();
      appendText(log, "a\n");
      EXPECT_EQ(read(follower), Lines{"a"});
      stopped = follower.position();
    }
    appendText(log, "b\n");  // written before whatever comes next
    c.whileDown(sub);
    LineFollower follower = resumed(stopped);
    EXPECT_EQ(read(follower), c.expected);
    EXPECT_EQ(reports().size(), c.lossReported ? 1u : 0u);
    appendText(log, "z\n");
    EXPECT_EQ(read(follower), Lines{"z"});
  }
}

TEST_F(LineFollowerTest, DatedAndCompressedRotationsInARowAreReadInOrder) {
  appendText(log, "");
  LineFollower follower = openAtEnd();
  appendText(log, "a1\n");
  EXPECT_EQ(read(follower), Lines{"a1"});
  // Two dated renames between two reads, the old file written to after its rename.
  appendText(log, "a2\n");
  std::filesystem::rename(log, dir / "santa.log-20261215");
  // This file is no longer at the log path, but the follower has not finished it. "a3" must come
  // before "b1", which sits in the file rotated later.
  appendText(dir / "santa.log-20261215", "a3\n");
  appendText(log, "b1\n");
  std::filesystem::rename(log, dir / "santa.log-20261216");
  appendText(log, "c1\n");
  EXPECT_EQ(read(follower), (Lines{"a2", "a3", "b1", "c1"}));
  // Renamed and compressed at once, with lines not read yet.
  appendText(log, "c2\n");
  std::filesystem::rename(log, dir / "santa.log-20261217");
  gzipFile(dir / "santa.log-20261217");
  appendText(log, "d1\n");
  EXPECT_EQ(read(follower), (Lines{"c2", "d1"}));
  EXPECT_EQ(reports(), Lines{});
}

// Copied and truncated again while the copy of the first truncation is being read: the second
// copy comes after it, then santa.log.
TEST_F(LineFollowerTest, SantaLogIsWatchedWhileACopyIsRead) {
  appendText(log, "");
  LineFollower follower = openAtEnd();
  appendText(log, "a1\n");
  EXPECT_EQ(read(follower), Lines{"a1"});
  appendText(log, "a2\na3\n");
  copyTruncate("santa.log.1");
  appendText(log, "b1\n");
  bool again = false;
  Lines lines;
  follower.readAvailable([&](std::string_view block) {
    for (std::size_t start = 0, nl; (nl = block.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      lines.emplace_back(block.substr(start, nl - start));
    }
    if (again) return;
    again = true;
    // The callback is still handling the copy's lines when that copy changes its name and "b1"
    // moves from santa.log into a new santa.log.1. Without another look at santa.log before going
    // on, "b1" would be lost, as only "c1" is left there.
    std::filesystem::rename(dir / "santa.log.1", dir / "santa.log.2");
    copyTruncate("santa.log.1");
    appendText(log, "c1\n");
  });
  EXPECT_EQ(lines, (Lines{"a2", "a3", "b1", "c1"}));
  EXPECT_EQ(reports(), Lines{});
}

// Truncated and refilled to the same length, then renamed away, all between two looks: the
// old file no longer holds what was read, its copy does.
TEST_F(LineFollowerTest, AFileCutShortThenRenamedIsReadFromItsCopyThenAsItIs) {
  appendText(log, "");
  LineFollower follower = openAtEnd();
  appendText(log, "x51\n");
  EXPECT_EQ(read(follower), Lines{"x51"});
  copyTruncate("santa.log.0");
  appendText(log, "x52\n");
  std::filesystem::rename(dir / "santa.log.0", dir / "santa.log.1");
  std::filesystem::rename(log, dir / "santa.log.0");
  // Now santa.log.1 holds "x51", santa.log.0 "x52" and santa.log "x53", four bytes each. The
  // followed file is santa.log.0, whose size equals the position. Going by size there would seem
  // to be nothing left in it, and "x52" would be missed.
  appendText(log, "x53\n");
  EXPECT_EQ(read(follower), (Lines{"x52", "x53"}));
  EXPECT_EQ(reports(), Lines{});
}

// What holds nothing new is never read: a copy under a name that is not a rotation's, and,
// while santa.log is empty, a copy or a compressed form of a file already read.
TEST_F(LineFollowerTest, NeverReadsACopyOfWhatWasReadOrAnotherNamesBackup) {
  appendText(log, "");
  LineFollower follower = openAtEnd();
  appendText(log, "a1\n");
  EXPECT_EQ(read(follower), Lines{"a1"});
  appendText(log, "a2\n");
  // The backup holds "a1", which was read, followed by "a2", so its contents fit the position.
  // Only its name rules it out, and reading it in place of santa.log.1 would miss "a3".
  std::filesystem::copy_file(log, dir / "santa.log-backup");  // sorts first, is no copy
  appendText(log, "a3\n");
  copyTruncate("santa.log.1");
  appendText(log, "b1, a longer line than any before it\n");
  EXPECT_EQ(read(follower), (Lines{"a2", "a3", "b1, a longer line than any before it"}));

  std::filesystem::rename(dir / "santa.log.1", dir / "santa.log.2");
  std::filesystem::rename(log, dir / "santa.log.1");
  appendText(log, "");
  // This moves the follower to offset 0 of the empty file. With nothing before the position to
  // compare, the contents of an old file cannot show that it was read already.
  EXPECT_EQ(read(follower), Lines{});  // on the new, empty santa.log
  // Both files that appear here are new by name but hold only lines handed over before.
  std::filesystem::copy_file(dir / "santa.log.1", dir / "santa.log-20261216");
  gzipFile(dir / "santa.log.2");
  EXPECT_EQ(read(follower), Lines{});
  appendText(log, "c1\n");
  EXPECT_EQ(read(follower), Lines{"c1"});
  EXPECT_EQ(reports(), Lines{});
}

TEST_F(LineFollowerTest, SantaLogMustBeARegularFile) {
  const std::string refused = "open " + log + ": is not a regular file";
  // Reading this device yields zero bytes without end and no line feed, so the constructor has to
  // refuse it before reading.
  std::filesystem::create_symlink("/dev/zero", log);
  try {
    LineFollower follower(log);
    FAIL() << "followed a device";
  } catch (const platform::UnsafeFileError& e) {
    EXPECT_EQ(std::string(e.what()), refused);
  }
  std::filesystem::remove(log);
  // Here the follower opens a regular file, and the path turns into something else afterwards, so
  // the check has to be made again when reading. A plain blocking open of the FIFO would hang,
  // since nothing writes to it.
  for (const auto& make : std::vector<std::function<void()>>{
           [&] { std::filesystem::create_symlink("/dev/urandom", log); },
           [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
           [&] { std::filesystem::create_directory(log); },
       }) {
    appendText(log, "a\n");
    LineFollower follower = openAtEnd();
    std::filesystem::remove(log);
    make();
    try {
      read(follower);
      FAIL() << "read on";
    } catch (const platform::UnsafeFileError& e) {
      EXPECT_EQ(std::string(e.what()), refused);
    }
    // Clears the path for the next round, whose append must create a regular file and not write
    // through the symbolic link or into the FIFO.
    std::filesystem::remove(log);
  }
}

TEST_F(LineFollowerTest, OpeningAMissingFileFailsWithThePath) {
  try {
    // The constructor itself opens the file, so the error comes here and not at the first read.
    LineFollower follower(log);
    FAIL() << "opened a missing file";
  } catch (const platform::SystemError& e) {
    EXPECT_EQ(std::string(e.what()), "open " + log + ": No such file or directory");
  }
}

// Numbered and dated rotations mixed (two tools, or a changed configuration): the file read
// to its end is followed by the other scheme's newer file, not skipped to santa.log.
TEST_F(LineFollowerTest, AfterANumberedFileComesANewerDatedOne) {
  namespace fs = std::filesystem;
  const std::string d = fs::path(log).parent_path();
  appendText(log, "e1\n");
  LineFollower follower = openAtEnd();
  appendText(log, "e2\n");
  EXPECT_EQ(read(follower), Lines{"e2"});
  fs::rename(log, d + "/santa.log.0");
  appendText(log, "");
  EXPECT_EQ(read(follower), Lines{});
  const ReadPosition between = follower.position();  // the end of santa.log.0
  appendText(log, "s1\n");
  fs::rename(log, d + "/santa.log-20261216-000002");
  appendText(log, "n1\n");
  gzipFile(d + "/santa.log-20261216-000002");
  EXPECT_EQ(read(follower), (Lines{"s1", "n1"}));
  LineFollower again = resumed(between);
  EXPECT_EQ(read(again), (Lines{"s1", "n1"}));
  EXPECT_TRUE(reports().empty());
}

// A file's modification time, in nanoseconds since the epoch.
void setModified(const std::string& path, std::int64_t ns) {
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The chain from the newest file of one scheme goes to the other scheme's files by time, and on
// from those by name: back round to the file it began with, it once never ended. Each file is
// read once; those it takes by time (older files compressed since qualify) are flagged as
// read again, file by file, so that the worker drops what log.json holds of each.
TEST_F(LineFollowerTest, AChainAcrossTheTwoSchemesReadsEachFileOnceAndFlagsEachAsReadAgain) {
  namespace fs = std::filesystem;
  appendText(log, "x\n");
  LineFollower follower = openAtEnd();
  appendText(log, "d18\n");
  EXPECT_EQ(read(follower), Lines{"d18"});
  copyTruncate("santa.log-20261216-000018");
  gzipFile(dir / "santa.log-20261216-000018");
  EXPECT_EQ(read(follower), Lines{});
  const ReadPosition between = follower.position();  // the end of santa.log-20261216-000018.gz
  ASSERT_GT(between.offset, 0);
  // Older rotations, changed since the position's time.
  const std::int64_t second = 1'000'000'000;
  int n = 1;
  for (const char* name : {"santa.log.1", "santa.log.0", "santa.log-20261216-000017"}) {
    testing::writeFile(dir / name, std::string(name) + "\n");
    gzipFile(dir / name);
    setModified(dir / (std::string(name) + ".gz"), between.sinceNs + n++ * second);
  }
  setModified(dir / "santa.log-20261216-000018.gz", between.sinceNs + n * second);
  appendText(log, "new\n");

  LineFollower again = resumed(between);
  const Lines lines = read(again);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "new");
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size()) << ::testing::PrintToString(lines);
  EXPECT_GE(again.rereads(), lines.size() - 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(read(again), Lines{});
}

// A position's time is the last change of the file read before it: after a compressed copy,
// that file (of the other scheme) is not taken for one rotated after it.
TEST_F(LineFollowerTest, TheFileReadBeforeIsNotTakenForTheOtherSchemesNextOne) {
  appendText(log, "x\n");
  LineFollower follower = openAtEnd();
  appendText(log, "a\n");
  EXPECT_EQ(read(follower), Lines{"a"});
  std::filesystem::rename(log, dir / "santa.log.0");
  appendText(log, "b\n");
  EXPECT_EQ(read(follower), Lines{"b"});
  copyTruncate("santa.log-20261216-000001");
  gzipFile(dir / "santa.log-20261216-000001");
  EXPECT_EQ(read(follower), Lines{});
  const ReadPosition between = follower.position();  // the end of the .gz copy
  appendText(log, "c\n");
  EXPECT_EQ(read(follower), Lines{"c"});
  LineFollower again = resumed(between);
  EXPECT_EQ(read(again), Lines{"c"});
  EXPECT_EQ(again.rereads(), 0u);
  EXPECT_EQ(follower.rereads(), 0u);
}

// A compressed copy read to its end is no copy made before the next first read, even when it
// got the inode number of a rotated file seen before (handed out again at once): read again
// from its beginning, it once doubled what it held.
TEST_F(LineFollowerTest, ACopyReadToItsEndIsNotReadAgainUnderAnInodeNumberSeenBefore) {
  const std::string older = dir / "santa.log-20261216-000001";
  testing::writeFile(older, "older\n");
  appendText(log, "x\n");
  LineFollower follower = openAtEnd();
  appendText(log, "a1\n");
  EXPECT_EQ(read(follower), Lines{"a1"});
  struct stat seen {};
  ASSERT_EQ(::stat(older.c_str(), &seen), 0);
  copyTruncate("santa.log.0");
  // The older file goes and the copy's compressed form gets its inode number, as ext4 hands a
  // freed number out again at once; made so here, whatever the file system does.
  const std::string gz = dir / "santa.log.0.gz";
  testing::writeFile(older, testing::gzipped(testing::readFile(dir / "santa.log.0")));
  std::filesystem::rename(older, gz);
  std::filesystem::remove(dir / "santa.log.0");
  struct stat copy {};
  ASSERT_EQ(::stat(gz.c_str(), &copy), 0);
  ASSERT_EQ(copy.st_ino, seen.st_ino);
  EXPECT_EQ(read(follower), Lines{});
  EXPECT_EQ(read(follower), Lines{});
  appendText(log, "b\n");
  EXPECT_EQ(read(follower), Lines{"b"});
  EXPECT_TRUE(reports().empty()) << ::testing::PrintToString(reports());
}

// gzip keeps the time of the file it compresses: an old rotation read long ago and compressed
// while none ran is no file changed since the position, even though the .gz itself is new. The
// position's own file gone, what came after it is read, and the old one is not read again.
TEST_F(LineFollowerTest, AnOldFileCompressedWhileNoneRanIsNotTakenForOneChangedSince) {
  namespace fs = std::filesystem;
  appendText(log, "x\n");
  LineFollower first = openAtEnd();
  appendText(log, "old 1\n");
  EXPECT_EQ(read(first), Lines{"old 1"});
  fs::rename(log, dir / "santa.log.1");
  fs::last_write_time(dir / "santa.log.1", fs::file_time_type::clock::now() - std::chrono::hours(1));
  appendText(log, "a\n");
  EXPECT_EQ(read(first), Lines{"a"});
  const ReadPosition stopped = first.position();

  gzipFile(dir / "santa.log.1");
  fs::rename(log, dir / "santa.log.0");
  fs::remove(dir / "santa.log.0");  // the position's own file: the loss is said
  appendText(log, "b\n");
  LineFollower follower = resumed(stopped);
  EXPECT_EQ(read(follower), Lines{"b"});
  EXPECT_EQ(reports().size(), 1u) << ::testing::PrintToString(reports());
}

// santa.log renamed before anything of it was read, and the next one renamed after it, within
// one poll: the newer rotated file holds what came later, and is no copy of the first.
TEST_F(LineFollowerTest, TwoRenamesWithinOnePollBeforeTheFirstReadAreReadInOrder) {
  const auto shift = [&] {
    if (std::filesystem::exists(dir / "santa.log.1")) std::filesystem::rename(dir / "santa.log.1", dir / "santa.log.2");
    std::filesystem::rename(log, dir / "santa.log.1");
  };
  appendText(log, "x\n");
  LineFollower follower = openAtEnd();
  shift();
  appendText(log, "");
  EXPECT_EQ(read(follower), Lines{});  // the new santa.log, nothing of it read
  appendText(log, "s2\n");
  shift();
  appendText(log, "s3\n");
  shift();
  appendText(log, "s4\n");
  EXPECT_EQ(read(follower), (Lines{"s2", "s3", "s4"}));
  EXPECT_TRUE(reports().empty()) << ::testing::PrintToString(reports());
}

// The same, the first renamed file removed before the look: its lines are still read from the
// open file, and the rotated file that came after it is no copy of it (taken for one, the
// removed file's lines were dropped without a word).
TEST_F(LineFollowerTest, AFileRenamedAndRemovedBeforeItsFirstReadIsReadFromTheOpenFile) {
  appendText(log, "x\n");
  LineFollower follower = openAtEnd();
  std::filesystem::rename(log, dir / "santa.log.1");
  appendText(log, "");
  EXPECT_EQ(read(follower), Lines{});  // the new santa.log, nothing of it read
  appendText(log, "s2\n");
  std::filesystem::rename(log, dir / "santa.log.0");
  appendText(log, "s3\n");
  std::filesystem::remove(dir / "santa.log.0");
  std::filesystem::rename(log, dir / "santa.log.0");
  appendText(log, "s4\n");
  EXPECT_EQ(read(follower), (Lines{"s2", "s3", "s4"}));
  EXPECT_TRUE(reports().empty()) << ::testing::PrintToString(reports());
}

// A numbered file removed before it was read, between two others or between the last one read
// and santa.log, is named in one line; santa.log.0 counts as missing only where one was seen.
TEST_F(LineFollowerTest, ANumberedFileRemovedBeforeItWasReadIsNamed) {
  const std::string d = dir.path();
  const auto gone = [&](int n, int after, const std::string& before) {
    return d + "/santa.log." + std::to_string(n) + " is gone: the lines it held after " + d + "/santa.log." +
           std::to_string(after) + " and before " + d + "/" + before + " are lost";
  };
  struct Case {
    int first;              // the first name a rotation gives
    std::vector<int> kept;  // the rotated files left after three rotations, by number
    Lines read;             // the lines read after a1
    Lines said;
  } cases[] = {
      {1, {1, 2, 3}, {"b1", "c1", "d1"}, {}},
      {1, {1, 3}, {"c1", "d1"}, {gone(2, 3, "santa.log.1")}},
      {1, {3}, {"d1"}, {gone(2, 3, "santa.log"), gone(1, 3, "santa.log")}},
      {0, {2}, {"d1"}, {gone(1, 2, "santa.log"), gone(0, 2, "santa.log")}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(d);
    std::filesystem::create_directory(d);
    logged.sink().clear();
    appendText(log, "");
    LineFollower follower = openAtEnd();
    appendText(log, "a1\n");
    const auto shift = [&] {
      for (int n = c.first + 2; n >= c.first; --n) {
        const auto from = d + "/santa.log." + std::to_string(n);
        if (std::filesystem::exists(from)) std::filesystem::rename(from, d + "/santa.log." + std::to_string(n + 1));
      }
      std::filesystem::rename(log, d + "/santa.log." + std::to_string(c.first));
    };
    EXPECT_EQ(read(follower), Lines{"a1"});
    if (c.first == 0) {  // a rotation the follower saw, so that it knows santa.log.0
      shift();
      appendText(log, "");
      EXPECT_EQ(read(follower), Lines{});
      std::filesystem::remove(d + "/santa.log.0");
      appendText(log, "a2\n");
      EXPECT_EQ(read(follower), Lines{"a2"});
    }
    shift();
    appendText(log, "b1\n");
    shift();
    appendText(log, "c1\n");
    shift();
    appendText(log, "d1\n");
    for (int n = c.first; n <= c.first + 2; ++n) {
      if (std::find(c.kept.begin(), c.kept.end(), n) == c.kept.end())
        std::filesystem::remove(d + "/santa.log." + std::to_string(n));
    }
    EXPECT_EQ(read(follower), c.read) << "kept " << ::testing::PrintToString(c.kept);
    EXPECT_EQ(reports(), c.said) << "kept " << ::testing::PrintToString(c.kept);
  }
}

// A .gz is given up once it failed at the same place on a few passes, each file counted on its
// own (with two damaged files met on alternate passes, a count of the last failure alone began
// again at every pass) and whatever its name (a rotation renames it between two passes).
TEST(CompressedFailuresTest, EachFileIsCountedOnItsOwn) {
  const auto file = [](std::uint64_t inode, std::int64_t size, std::int64_t modifiedNs) {
    platform::FileStatus status;
    status.identity.device = 1;
    status.identity.inode = inode;
    status.size = size;
    status.modifiedNs = modifiedNs;
    return status;
  };
  struct Case {
    const char* what;
    std::vector<platform::FileStatus> failures;  // one pass each, the last one asked about
    bool damaged;
  };
  const Case cases[] = {
      {"the same failure on three passes", {file(7, 100, 5), file(7, 100, 5), file(7, 100, 5)}, true},
      {"on two passes only", {file(7, 100, 5), file(7, 100, 5)}, false},
      {"two files on alternate passes",
       {file(7, 100, 5), file(8, 90, 6), file(7, 100, 5), file(8, 90, 6), file(7, 100, 5)},
       true},
      {"grown in between: still being written", {file(7, 100, 5), file(7, 120, 5), file(7, 120, 5)}, false},
      {"rewritten in between", {file(7, 100, 5), file(7, 100, 9), file(7, 100, 9)}, false},
  };
  for (const Case& c : cases) {
    CompressedFailures failures;
    bool damaged = false;
    for (const platform::FileStatus& f : c.failures) damaged = failures.damaged(f, 40);
    EXPECT_EQ(damaged, c.damaged) << c.what;
  }
  CompressedFailures elsewhere;
  elsewhere.damaged(file(7, 100, 5), 40);
  elsewhere.damaged(file(7, 100, 5), 52);
  EXPECT_FALSE(elsewhere.damaged(file(7, 100, 5), 52)) << "failing at another place counts anew";
}

// Files that begin with the same long line (a line of another kind, the same in each) are told
// apart by what follows it: a copy made before the first read that began as an older file did
// was once taken for nothing new, and its lines were lost. An older file that holds no more
// than that line may be the copy's own beginning, handed over before: read again, so flagged.
TEST_F(LineFollowerTest, ACopyBeginningWithALongSharedLineIsStillTakenForTheCopy) {
  const std::string shared(600, 'x');
  for (const bool olderGoesOn : {true, false}) {
    SCOPED_TRACE(olderGoesOn ? "the older file goes on past the shared line" : "the older file is that line");
    TempDir here;
    log = here / "santa.log";
    appendText(log, shared + "\n" + (olderGoesOn ? "old\n" : ""));
    LineFollower follower = openAtEnd();
    std::filesystem::rename(log, here / "santa.log.1");
    appendText(log, "");
    EXPECT_EQ(read(follower), Lines{});  // the new santa.log, nothing of it read
    appendText(log, shared + "\na1\n");
    std::filesystem::copy_file(log, here / "santa.log.0");
    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
    appendText(log, shared + "\na2\n");
    EXPECT_EQ(read(follower), (Lines{shared, "a1", shared, "a2"}));
    EXPECT_EQ(follower.rereads(), olderGoesOn ? 0u : 1u);
  }
  EXPECT_TRUE(reports().empty()) << ::testing::PrintToString(reports());
}

}  // namespace
}  // namespace tarnwick
