// Records log.json holds already: matched in order after a crash, from wherever they meet
// after lines were read again, and written from the first that differs.
#include "santa_log/held_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

using Held = HeldRecords::Held;

std::string records(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* l : lines) text += std::string(l) + "\n";
  return text;
}

std::vector<Held> takeAll(HeldRecords& held, std::initializer_list<const char*> lines) {
  std::vector<Held> out;
  for (const char* l : lines) out.push_back(held.take(std::string(l) + "\n"));
  return out;
}

TEST(HeldRecords, AfterACrashTheRecordsPastTheSavedSizeMatchInOrderUntilOneDiffers) {
  HeldRecords held;
  held.expectInOrder(records({"a", "b", "c"}));
  EXPECT_EQ(takeAll(held, {"a", "b", "x", "c"}), (std::vector<Held>{Held::next, Held::next, Held::no, Held::no}));
  EXPECT_TRUE(held.empty());
  held.expectInOrder(records({"a"}));
  EXPECT_EQ(takeAll(held, {"b", "a"}), (std::vector<Held>{Held::no, Held::no}));
}

TEST(HeldRecords, LinesReadAgainMatchFromWhereverTheyMeetLogJsonsLastRecords) {
  HeldRecords held;
  // New lines first (never written: history before the first start), then the ones held.
  held.expectAmong(records({"a", "b", "c", "d"}));
  EXPECT_EQ(takeAll(held, {"old", "b", "c", "d", "e", "b"}),
            (std::vector<Held>{Held::no, Held::earlier, Held::earlier, Held::earlier, Held::no, Held::no}));
  // A record that repeats one further back matches from its first place; a gap ends it.
  held.expectAmong(records({"a", "b", "a", "c"}));
  EXPECT_EQ(takeAll(held, {"a", "b", "a", "x", "c"}),
            (std::vector<Held>{Held::earlier, Held::earlier, Held::earlier, Held::no, Held::no}));
  // A record that only begins like a held one is not held.
  held.expectAmong(records({"abc"}));
  EXPECT_EQ(takeAll(held, {"ab", "bc", "abc"}), (std::vector<Held>{Held::no, Held::no, Held::earlier}));
}

TEST(HeldRecords, TheLastLinesOfAFileStartAtALine) {
  testing::TempDir dir;
  testing::writeFile(dir / "log.json", "first\nsecond\nthird\npartial");
  EXPECT_EQ(HeldRecords::lastLines(dir / "log.json", 1000), "first\nsecond\nthird\n");
  EXPECT_EQ(HeldRecords::lastLines(dir / "log.json", 17), "third\n");
  EXPECT_EQ(HeldRecords::lastLines(dir / "log.json", 3), "");
}

}  // namespace
}  // namespace tarnwick
