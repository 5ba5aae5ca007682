// A log file read as written, plain or through gzip: where a read position's bytes are found,
// and a compressed file that is not whole yet.
#include "santa_log/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/error.h"
#include "tests/support/gzip.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

// Builds the position a reader would have after the first offset bytes of the text: the offset,
// the length of the tail before it and the hash of that tail. Near the start the tail is shorter
// than tailBytes, and at offset 0 it is empty. The file's identity is left empty, so only the
// contents can match.
ReadPosition after(const std::string& text, std::size_t offset) {
  const std::size_t from = offset > ReadPosition::tailBytes ? offset - ReadPosition::tailBytes : 0;
  TailHash hash;
  hash.add(std::string_view(text).substr(from, offset - from));
  return ReadPosition{{}, static_cast<std::int64_t>(offset), static_cast<std::uint32_t>(offset - from), hash.value()};
}

std::string readAll(LogFile& file) {
  std::string all;
  // Far smaller than the text, so the loop needs many reads, and a result of 0 is what ends it.
  char buffer[1000];
  for (std::size_t n; (n = file.read(buffer, sizeof buffer)) > 0;) all.append(buffer, n);
  return all;
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int n = 0; n < 2000; ++n) text += "line " + std::to_string(n) + " of the rotated file\n";
    testing::writeFile(dir / "santa.log.1", text);
    testing::writeFile(dir / "santa.log.1.gz", testing::gzipped(text));
  }
  testing::TempDir dir;
  std::string text;
};

TEST_F(LogFileTest, ACompressedFileReadsAsWhatItHoldsFromAnyOffset) {
  LogFile file = LogFile::open(dir / "santa.log.1.gz");
  EXPECT_TRUE(file.compressed());
  EXPECT_EQ(readAll(file), text);
  file.seekTo(10000);
  EXPECT_EQ(readAll(file), text.substr(10000));
  file.seekTo(5);  // back: read again from its start
  EXPECT_EQ(readAll(file), text.substr(5));
  // The file was just read to its end, so head must give the first bytes wherever reading stands.
  EXPECT_EQ(file.head(12), text.substr(0, 12));
  EXPECT_FALSE(LogFile::open(dir / "santa.log.1").compressed());
}

TEST_F(LogFileTest, TellsWhetherTheBytesBeforeAPositionAreThereAndWhetherMoreFollow) {
  struct Case {
    std::size_t offset;
    bool damaged;
    LogFile::Holds expected;
  };
  const std::size_t lineAt5 = text.find("line 5 ");
  const Case cases[] = {
      {lineAt5, false, LogFile::Holds::beyond},   {text.size() - 100, false, LogFile::Holds::beyond},
      {text.size(), false, LogFile::Holds::upTo}, {text.size() + 1, false, LogFile::Holds::no},
      {lineAt5, true, LogFile::Holds::no},        {0, false, LogFile::Holds::beyond},
  };
  for (const char* name : {"santa.log.1", "santa.log.1.gz"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(c.offset) + (c.damaged ? ", damaged" : ""));
      // The extra byte makes a position one past the end of the real file possible, which that
      // file cannot hold.
      std::string other = text + "x";
      // One flipped bit just before the position changes the tail's hash while the offset still
      // lies within the file, so the size cannot give the answer.
      if (c.damaged) other[c.offset - 3] ^= 1;
      LogFile file = LogFile::open(dir / name);
      // The same results are expected from the plain and the compressed file, as offsets count
      // uncompressed bytes.
      EXPECT_EQ(file.holds(after(other, c.offset)), c.expected);
    }
  }
}

TEST_F(LogFileTest, ACompressedFileNotWholeYetFailsInsteadOfEndingEarly) {
  const std::string whole = testing::gzipped(text);
  testing::writeFile(dir / "santa.log.2.gz", whole.substr(0, whole.size() / 2));
  LogFile file = LogFile::open(dir / "santa.log.2.gz");
  // The cut must surface as an error. A result of 0 would look like the proper end, and the lines
  // behind it would be missed unnoticed.
  EXPECT_THROW(readAll(file), platform::UnsafeFileError);
  LogFile again = LogFile::open(dir / "santa.log.2.gz");
  // Here the position is at the end of the whole text, so the check has to read past the cut and
  // fail, not answer that the file does not hold it.
  EXPECT_THROW(again.holds(after(text, text.size())), platform::UnsafeFileError);
}

}  // namespace
}  // namespace tarnwick
