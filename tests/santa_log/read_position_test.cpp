// The position file's text: what is saved reads back the same, and any damage reads as none.
#include "santa_log/read_position.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

const Checkpoint sample{
    42, ReadPosition{{2049, 1311}, 52000, 4096, 0x9f3a0011deadbeefULL, 1797000000123456789}, {2049, 77}, 123456};

TEST(ReadPositionText, ReadsBackWhatWasSavedAtOneFixedLength) {
  const std::string text = formatCheckpoint(sample);
  EXPECT_EQ(parseCheckpoint(text), sample);
  Checkpoint large = sample;
  large.sequence = ~0ULL;
  large.santaLog.offset = large.accessLogSize = large.santaLog.sinceNs = INT64_MAX;
  large.accessLog.inode = large.santaLog.file.inode = ~ino_t{0};
  EXPECT_EQ(parseCheckpoint(formatCheckpoint(large)), large);
  EXPECT_EQ(formatCheckpoint(large).size(), text.size());
  EXPECT_EQ(formatCheckpoint(Checkpoint{}).size(), text.size());
}

// The bytes themselves: a daemon of an earlier or later build reads what this one saved.
TEST(ReadPositionText, IsWrittenInTheSavedForm) {
  EXPECT_EQ(formatCheckpoint(sample),
            "tarnwick read position 2\nsequence 00000000000000000042\nsanta.log 00000000000000002049 "
            "00000000000000001311 00000000000000052000 00000000000000004096 9f3a0011deadbeef "
            "01797000000123456789\nlog.json 00000000000000002049 00000000000000000077 00000000000000123456\n"
            "check 996c3de92dbc3fd6\n");
}

// Saved by the version before, which kept no time: read with the time unknown.
TEST(ReadPositionText, TheFirstVersionIsStillRead) {
  const std::string v1 =
      "tarnwick read position 1\nsequence 00000000000000000042\nsanta.log 00000000000000002049 "
      "00000000000000001311 00000000000000052000 00000000000000004096 9f3a0011deadbeef\nlog.json "
      "00000000000000002049 00000000000000000077 00000000000000123456\ncheck d9c45edfd7a3ace4\n";
  Checkpoint expected = sample;
  expected.santaLog.sinceNs = 0;
  EXPECT_EQ(parseCheckpoint(v1), expected);
  std::string damaged = v1;
  damaged[60] = '9';
  EXPECT_EQ(parseCheckpoint(damaged), std::nullopt);
}

TEST(ReadPositionText, AnyDamageReadsAsNoPosition) {
  const std::string text = formatCheckpoint(sample);
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::string damaged = text;
    // '0' becomes '1' and anything else becomes '0', so the byte differs from the original on each
    // pass.
    damaged[at] = damaged[at] == '0' ? '1' : '0';
    EXPECT_EQ(parseCheckpoint(damaged), std::nullopt) << "byte " << at;
  }
  for (std::size_t length = 0; length < text.size(); ++length) {
    EXPECT_EQ(parseCheckpoint(text.substr(0, length)), std::nullopt) << "first " << length << " bytes";
  }
  EXPECT_EQ(parseCheckpoint(text + "\n"), std::nullopt);
  // Has the right length, so the content alone must get it refused.
  EXPECT_EQ(parseCheckpoint(std::string(text.size(), '\0')), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
