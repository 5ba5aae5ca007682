// Where a start reads first, as a table: the saved position, santa.log there or not, the rotated
// files (which hold the position's bytes, how long they are, when they changed) to the file
// and offset decided, what is said lost, and which files had to be opened to decide it.
#include "santa_log/start_point.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

using Holds = LogFile::Holds;
using Kind = StartPoint::Kind;

constexpr std::int64_t second = 1'000'000'000;
constexpr std::int64_t since = 1000 * second;  // when the position was taken
constexpr std::int64_t before = since - 10 * second;
constexpr std::int64_t after = since + 10 * second;

// One file of the directory: its name, identity (inode), last change, and what opening it
// would show.
struct Row {
  std::string name;
  ino_t inode;
  std::int64_t modifiedNs;
  Holds holds = Holds::no;
  std::optional<std::int64_t> contentSize = std::nullopt;
};

StartFile fileOf(const Row& row) {
  StartFile file;
  file.path = "/s/" + row.name;
  if (row.name != "santa.log") file.rotation = RotatedFiles::parseName(row.name, "santa.log");
  file.identity = {1, row.inode};
  file.modifiedNs = row.modifiedNs;
  file.readable = !LogFile::unreadableCompression(row.name);
  return file;
}

ReadPosition bytesIn(ino_t inode, std::int64_t offset = 500) {
  return ReadPosition{{1, inode}, offset, 200, 0xabc, since};
}
ReadPosition nothingRead(ino_t inode, std::int64_t sinceNs = since) {
  return ReadPosition{{1, inode}, 0, 0, 0, sinceNs};
}

struct Case {
  const char* name;
  std::optional<ReadPosition> position;
  std::vector<Row> files;  // santa.log (if there) and the rotated files, oldest first
  Kind kind;
  std::string file = "";  // the rotated file read first, for Kind::rotated
  std::int64_t offset = 0;
  bool reread = false;
  std::vector<std::string> lost = {};       // words each loss line holds, one per line
  std::vector<std::string> notOpened = {};  // files the decision must not open
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StartDecision : public ::testing::TestWithParam<Case> {};

TEST_P(StartDecision, ReadsFirstWhereTheFilesSay) {
  const Case& c = GetParam();
  StartFacts facts;
  facts.directory = "/s";
  facts.position = c.position;
  std::map<std::string, Row> rows;
  for (const Row& row : c.files) {
    rows[row.name] = row;
    if (row.name == "santa.log") {
      facts.santaLog = fileOf(row);
    } else {
      facts.rotated.push_back(fileOf(row));
    }
  }
  std::vector<std::string> opened;
  facts.holds = [&](const StartFile& file) {
    const std::string name = file.path.substr(3);
    opened.push_back(name);
    return rows.at(name).holds;
  };
  facts.contentSize = [&](const StartFile& file) { return rows.at(file.path.substr(3)).contentSize; };

  const StartPoint point = decideStart(facts);
  EXPECT_EQ(point.kind, c.kind);
  if (c.kind == Kind::rotated) {
    ASSERT_LT(point.file, facts.rotated.size());
    EXPECT_EQ(facts.rotated[point.file].path, "/s/" + c.file);
  }
  EXPECT_EQ(point.offset, c.offset);
  EXPECT_EQ(point.reread, c.reread);
  ASSERT_EQ(point.losses.size(), c.lost.size()) << (point.losses.empty() ? "" : point.losses[0]);
  for (std::size_t i = 0; i < c.lost.size(); ++i) EXPECT_NE(point.losses[i].find(c.lost[i]), std::string::npos);
  for (const std::string& name : c.notOpened) {
    EXPECT_EQ(std::count(opened.begin(), opened.end(), name), 0) << name << " was opened";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartDecision,
    ::testing::Values(
        // clang-format off
    // The first start of all: what santa.log holds is history.
    Case{"FirstStart", std::nullopt, {{"santa.log", 1, before}}, Kind::endOfSantaLog},
    Case{"FirstStartWithoutSantaLog", std::nullopt, {{"santa.log.0", 2, before}}, Kind::waitForSantaLog},
    // A position on bytes read: the file that holds them, by identity first.
    Case{"SantaLogReadOn", bytesIn(1), {{"santa.log.0", 2, before}, {"santa.log", 1, after, Holds::beyond}},
         Kind::santaLog, "", 500},
    Case{"RenamedAndFoundByIdentity", bytesIn(1), {{"santa.log.1", 1, after, Holds::beyond}, {"santa.log.0", 3, after},
         {"santa.log", 4, after}}, Kind::rotated, "santa.log.1", 500},
    Case{"RenamedWithSantaLogMissing", bytesIn(1), {{"santa.log.0", 1, after, Holds::upTo}},
         Kind::rotated, "santa.log.0", 500},
    // The inode number handed to another file: its bytes differ, so it is not taken for it.
    Case{"InodeReusedByAnotherFile", bytesIn(1), {{"santa.log.0.gz", 5, after, Holds::beyond},
         {"santa.log.1", 1, after, Holds::no}, {"santa.log", 7, after}},
         Kind::rotated, "santa.log.0.gz", 500},
    Case{"RestoredCopyOfItself", bytesIn(1), {{"santa.log", 9, after, Holds::beyond}}, Kind::santaLog, "", 500},
    Case{"CopiedAndTruncated", bytesIn(1), {{"santa.log.0", 2, after, Holds::beyond}, {"santa.log", 1, after}},
         Kind::rotated, "santa.log.0", 500},
    Case{"TwoCopiesGoOnBothLikely", bytesIn(1), {{"santa.log.1", 2, after, Holds::beyond},
         {"santa.log-20261216", 3, after, Holds::beyond}, {"santa.log", 1, after}},
         Kind::rotated, "santa.log.1", 500, true},
    // A plain copy that ends at the position holds all there is: no compressed file is
    // decompressed to look further, unless its size trailer says it goes on past the position.
    Case{"PlainCopyEndsThereCompressedNotOpened", bytesIn(1), {{"santa.log.3.gz", 10, before, Holds::upTo, 400},
         {"santa.log.2.gz", 11, before, Holds::upTo, 500}, {"santa.log.0", 2, after, Holds::upTo, 500},
         {"santa.log", 1, after}}, Kind::rotated, "santa.log.0", 500, false, {},
         {"santa.log.3.gz", "santa.log.2.gz"}},
    Case{"CompressedCopyThatGoesOn", bytesIn(1), {{"santa.log.1.gz", 10, after, Holds::beyond, 900},
         {"santa.log.0", 2, after, Holds::upTo, 500}, {"santa.log", 1, after}},
         Kind::rotated, "santa.log.1.gz", 500},
    Case{"CompressedTooShortNotOpened", bytesIn(1), {{"santa.log.1.gz", 10, after, Holds::beyond, 100},
         {"santa.log", 1, after}}, Kind::rotated, "santa.log.1.gz", 0, true, {"holds the read position"},
         {"santa.log.1.gz"}},
    // The position's file removed: said, and the newer rotated files read (not skipped).
    Case{"PositionsFileGoneNewerOneIntact", bytesIn(1), {{"santa.log.1", 3, before}, {"santa.log.0", 2, after},
         {"santa.log", 4, after}}, Kind::rotated, "santa.log.0", 0, true, {"holds the read position"}},
    Case{"PositionsFileGoneNothingNewer", bytesIn(1), {{"santa.log.0", 2, before}, {"santa.log", 4, after}},
         Kind::santaLog, "", 0, true, {"holds the read position"}},
    Case{"PositionsFileGoneNoSantaLog", bytesIn(1), {{"santa.log.0", 2, before}}, Kind::waitForSantaLog, "", 0,
         true, {"holds the read position"}},
    // No bytes read of the position's file: never trusted on its inode; the files changed since
    // the position was taken are read, oldest first.
    Case{"NothingReadRenamedAndCompressed", nothingRead(1), {{"santa.log.1", 6, before},
         {"santa.log.0.gz", 7, after}, {"santa.log", 8, after}}, Kind::rotated, "santa.log.0.gz", 0, true},
    Case{"NothingReadRenamedTwice", nothingRead(1), {{"santa.log.2", 6, before}, {"santa.log.1.gz", 7, after},
         {"santa.log.0.gz", 1, after}, {"santa.log", 8, after}}, Kind::rotated, "santa.log.1.gz", 0, true},
    // Within a scheme by name, not by time: an older file compressed since may look newer than
    // the one rotated after it.
    Case{"NothingReadTheOlderFileCompressedLaterComesFirst", nothingRead(1),
         {{"santa.log-20261216-000001.gz", 6, after + second}, {"santa.log-20261216-000002", 7, after},
         {"santa.log", 8, after}}, Kind::rotated, "santa.log-20261216-000001.gz", 0, true},
    Case{"NothingReadTwoSchemesByTime", nothingRead(1), {{"santa.log.0", 6, after + second},
         {"santa.log-20261216", 7, after}, {"santa.log", 8, after}}, Kind::rotated, "santa.log-20261216", 0, true},
    Case{"NothingReadNothingChanged", nothingRead(1), {{"santa.log.0", 6, before}, {"santa.log", 1, after}},
         Kind::santaLog},
    Case{"NothingReadInodeTakenBySantaLogAgain", nothingRead(1), {{"santa.log.0", 6, after},
         {"santa.log", 1, after}}, Kind::rotated, "santa.log.0", 0, true},
    Case{"NothingReadWithoutSantaLog", nothingRead(0), {{"santa.log.0", 6, after}}, Kind::rotated, "santa.log.0",
         0, true},
    Case{"NothingReadNothingThere", nothingRead(0), {}, Kind::waitForSantaLog},
    Case{"NothingReadOnlyAFormNotRead", nothingRead(1), {{"santa.log.0.zst", 6, after}, {"santa.log", 1, after}},
         Kind::santaLog, "", 0, false, {"santa.log.0.zst"}},
    // Saved by the earlier version, without a time: santa.log from its beginning, as it did.
    Case{"NothingReadEarlierVersion", nothingRead(1, 0), {{"santa.log.0", 6, after}, {"santa.log", 1, after}},
         Kind::santaLog}),
    // clang-format on
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
