// The checkpoint store's load, as a table: which of the two position files wins (the later
// intact one), what a damaged or foreign one counts as, and the leftovers of saves cut short.
#include "santa_log/checkpoint_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/memory_log_sink.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

Checkpoint saved(std::uint64_t sequence) {
  return Checkpoint{
      sequence, ReadPosition{{2049, 1311}, 100 + static_cast<std::int64_t>(sequence), 100, 0xabc, 7}, {2049, 77}, 10};
}

// What one position file holds.
struct File {
  enum class Kind { none, position, damaged, firstVersion, link };
  Kind kind = Kind::none;
  std::uint64_t sequence = 0;
};

struct Case {
  const char* name;
  File durable;
  File recent;
  std::optional<std::uint64_t> wins;  // the sequence of the checkpoint loaded; none: none
  bool saysDamaged = false;           // an error line names the damaged file
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void put(const std::string& path, const File& file) {
  switch (file.kind) {
    case File::Kind::none: return;
    case File::Kind::position: testing::writeFile(path, formatCheckpoint(saved(file.sequence))); return;
    case File::Kind::damaged: {
      std::string text = formatCheckpoint(saved(file.sequence));
      text[40] ^= 1;
      testing::writeFile(path, text);
      return;
    }
    case File::Kind::firstVersion: {
      // The same fields in the first version's text: no time, its own header and check.
      const std::string v1 =
          "tarnwick read position 1\nsequence 00000000000000000042\nsanta.log 00000000000000002049 "
          "00000000000000001311 00000000000000052000 00000000000000004096 9f3a0011deadbeef\nlog.json "
          "00000000000000002049 00000000000000000077 00000000000000123456\ncheck d9c45edfd7a3ace4\n";
      testing::writeFile(path, v1);
      return;
    }
    case File::Kind::link: {
      testing::writeFile(path + ".target", formatCheckpoint(saved(file.sequence)));
      std::filesystem::create_symlink(path + ".target", path);
      return;
    }
  }
}

class CheckpointLoad : public ::testing::TestWithParam<Case> {};

TEST_P(CheckpointLoad, TheLaterIntactFileWins) {
  const Case& c = GetParam();
  testing::TempDir dir("tarnwick-checkpoint");
  const std::string position = dir / "log.json.position";
  put(position, c.durable);
  put(position + ".recent", c.recent);
  // A save cut short leaves its new file behind; the load removes it.
  testing::writeFile(dir / ".log.json.position.XXXXXX", "partial");
  testing::ScopedLogCapture log;

  CheckpointStore store(dir / "log.json", position);
  const std::optional<Checkpoint>& loaded = store.load();
  if (c.wins) {
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->sequence, *c.wins);
  } else {
    EXPECT_FALSE(loaded.has_value());
  }
  EXPECT_EQ(log->contains(platform::LogLevel::error, "log.json.position"), c.saysDamaged);
  EXPECT_FALSE(std::filesystem::exists(dir / ".log.json.position.XXXXXX"));
}

using K = File::Kind;
INSTANTIATE_TEST_SUITE_P(Table, CheckpointLoad,
                         ::testing::Values(
                             // clang-format off
    Case{"NoneAtAll", {}, {}, std::nullopt},
    Case{"OnlyThePositionFile", {K::position, 5}, {}, 5},
    Case{"TheRecentFileIsLater", {K::position, 5}, {K::position, 9}, 9},
    Case{"ThePositionFileIsLater", {K::position, 9}, {K::position, 5}, 9},
    Case{"OnlyTheRecentFile", {}, {K::position, 3}, 3},
    Case{"ARecentFileCutByACrashOfTheMachine", {K::position, 5}, {K::damaged, 9}, 5},
    Case{"ADamagedPositionFileIsSaid", {K::damaged, 9}, {K::position, 5}, 5, true},
    Case{"BothDamaged", {K::damaged, 9}, {K::damaged, 10}, std::nullopt, true},
    Case{"TheFirstVersionIsRead", {K::firstVersion, 42}, {}, 42},
    Case{"ALinkIsNotFollowed", {K::link, 9}, {}, std::nullopt, true}),
                         // clang-format on
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
