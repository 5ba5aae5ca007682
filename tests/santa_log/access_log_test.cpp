// log.json changed by someone else in the middle of a run of records, between two of the
// looks that the run is confirmed by: every record ends up once, on a line of its own, in the
// file at the path, and the change is told in one line.
#include "santa_log/access_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/memory_log_sink.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

std::string record(int n) {
  return "{\"event\":" + std::to_string(n) + ",\"path\":\"/Users/a/" + std::to_string(n) + "\"}\n";
}

std::string records(int from, int to) {
  std::string text;
  for (int n = from; n <= to; ++n) text += record(n);
  return text;
}

// Records 1 to 9 are all this long.
const std::string twice = std::to_string(2 * record(1).size());

void appendBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::app | std::ios::binary) << bytes;
}

struct Change {
  const char* name;
  // Done after records 1 and 2; records 3 and 4 follow before the run is confirmed.
  std::function<void(const std::string& path)> change;
  std::string expected;  // log.json at the end
  std::string notice;    // in the one line that tells it
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class AccessLogRun : public ::testing::TestWithParam<Change> {};

TEST_P(AccessLogRun, EveryRecordOnceOnALineOfItsOwn) {
  const Change& c = GetParam();
  testing::TempDir dir("tarnwick-access-log");
  const std::string path = dir / "Tarnwick/log.json";
  testing::ScopedLogCapture log;
  AccessLog accessLog(path);
  ASSERT_TRUE(accessLog.append(record(1)));
  ASSERT_TRUE(accessLog.append(record(2)));
  c.change(path);
  ASSERT_TRUE(accessLog.append(record(3)));
  ASSERT_TRUE(accessLog.append(record(4)));
  EXPECT_TRUE(accessLog.confirm());

  EXPECT_EQ(readFile(path), c.expected);
  EXPECT_EQ(accessLog.size(), static_cast<std::int64_t>(c.expected.size()));
  int mentions = 0;
  for (const auto& r : log->records()) mentions += r.message.find(c.notice) != std::string::npos;
  EXPECT_EQ(mentions, 1) << "one line should say: " << c.notice;

  // The run goes on in the same file, and a quiet run changes nothing.
  log->clear();
  ASSERT_TRUE(accessLog.append(record(5)));
  EXPECT_FALSE(accessLog.confirm());
  EXPECT_EQ(readFile(path), c.expected + record(5));
  EXPECT_TRUE(log->records().empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, AccessLogRun, ::testing::Values(
    // Records 3 and 4 were written after the other program's unfinished line: it is cut off
    // and they are written again after the whole lines.
    Change{"AnUnfinishedLineAdded",
           [](const std::string& p) { appendBytes(p, "{\"half\":"); },
           records(1, 4),
           "was lengthened by another program, to " + std::to_string(2 * record(1).size() + 8) + " bytes from the " + twice +
               " written; removed the unfinished line of 8 bytes"},
    Change{"CutInsideTheLastLine",
           [](const std::string& p) { fs::resize_file(p, record(1).size() + 10); },
           record(1) + records(3, 4),
           "was shortened by another program, to " + std::to_string(record(1).size() + 10) + " bytes from the " + twice +
               " written; removed the unfinished line of 10 bytes"},
    // Whole lines of another program stay where they are.
    Change{"AWholeLineAdded",
           [](const std::string& p) { appendBytes(p, "{\"note\":\"by hand\"}\n"); },
           records(1, 2) + "{\"note\":\"by hand\"}\n" + records(3, 4),
           "was lengthened by another program, to " + std::to_string(2 * record(1).size() + 19) + " bytes from the " + twice +
               " written"},
    Change{"Emptied",
           [](const std::string& p) { fs::resize_file(p, 0); },
           records(3, 4),
           "was shortened by another program, to 0 bytes from the " + twice + " written"},
    // What went into the removed file since the last look is written into the new one.
    Change{"Removed",
           [](const std::string& p) { fs::remove(p); },
           records(1, 4),
           "was removed: made it again"},
    // What went into the renamed file stays there.
    Change{"RenamedWithNoNewFile",
           [](const std::string& p) { fs::rename(p, p + ".1"); },
           "",
           "was renamed: made a new one"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// After a wait the first record looks first: a change made meanwhile never glues to it.
TEST(AccessLog, TheFirstRecordAfterALookCutsAnUnfinishedLineFirst) {
  testing::TempDir dir("tarnwick-access-log");
  const std::string path = dir / "log.json";
  testing::ScopedLogCapture log;
  AccessLog accessLog(path);
  ASSERT_TRUE(accessLog.append(record(1)));
  EXPECT_FALSE(accessLog.followPath());
  appendBytes(path, "{\"half\":");
  ASSERT_TRUE(accessLog.append(record(2)));
  EXPECT_EQ(readFile(path), records(1, 2));
  EXPECT_TRUE(log->contains(platform::LogLevel::error, "removed the unfinished line of 8 bytes"));
  EXPECT_FALSE(accessLog.followPath());
  fs::remove(path);
  EXPECT_FALSE(accessLog.append(record(3))) << "nothing is written into a file removed during a wait";
}

}  // namespace
}  // namespace tarnwick
