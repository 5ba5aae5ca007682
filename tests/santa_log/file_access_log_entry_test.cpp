/*
 * Pins down the two ways FileAccessLogEntry compares. Equality includes the id, which differs
 * between two entries built from the same event and is kept by a copy, while isDuplicate ignores
 * the id and weighs the contents. Contents match when texts are canonically equivalent, numbers
 * agree and the timestamps lie at most two seconds apart. The tests start from one parsed event,
 * alter a value in a copy of it and compare the resulting entries.
 */
#include "santa_log/file_access_log_entry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "tests/support/santa_events.h"

namespace tarnwick {
namespace {

FileAccessEvent exampleEvent() { return testing::parsedEvent(); }

// Each of the fourteen compared values changed on its own.
std::vector<std::pair<const char*, void (*)(FileAccessEvent&)>> singleChanges() {
  // A longer text or a number moved by one differs from the original whatever the parsed event
  // holds. The timestamp is left out because it has a tolerance, tested on its own above.
  return {
      {"action", [](FileAccessEvent& e) { e.action += "x"; }},
      {"policyVersion", [](FileAccessEvent& e) { e.policyVersion += "x"; }},
      {"policyName", [](FileAccessEvent& e) { e.policyName += "x"; }},
      {"path", [](FileAccessEvent& e) { e.path += "x"; }},
      {"accessType", [](FileAccessEvent& e) { e.accessType += "x"; }},
      {"decision", [](FileAccessEvent& e) { e.decision += "x"; }},
      {"pid", [](FileAccessEvent& e) { e.pid += 1; }},
      {"ppid", [](FileAccessEvent& e) { e.ppid += 1; }},
      {"process", [](FileAccessEvent& e) { e.process += "x"; }},
      {"processPath", [](FileAccessEvent& e) { e.processPath += "x"; }},
      {"uid", [](FileAccessEvent& e) { e.uid += 1; }},
      {"user", [](FileAccessEvent& e) { e.user += "x"; }},
      {"gid", [](FileAccessEvent& e) { e.gid += 1; }},
      {"group", [](FileAccessEvent& e) { e.group += "x"; }},
  };
}

TEST(Entry, EachEntryGetsItsOwnIdAndEqualityNeedsIt) {
  const FileAccessLogEntry a(exampleEvent());
  const FileAccessLogEntry b(exampleEvent());
  EXPECT_NE(a.id(), b.id());
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a.isDuplicate(b));

  const FileAccessLogEntry copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_EQ(copy.hash(), a.hash());
  EXPECT_EQ(std::hash<FileAccessLogEntry>{}(copy), a.hash());
}

TEST(Duplicate, TextsCompareByCanonicalEquivalence) {
  FileAccessEvent composed = exampleEvent();
  composed.path = "/Users/analyst/caf\xC3\xA9.txt";
  composed.user = "K";
  FileAccessEvent decomposed = exampleEvent();
  decomposed.path = "/Users/analyst/cafe\xCC\x81.txt";
  decomposed.user = "\xE2\x84\xAA";  // KELVIN SIGN, canonically "K"
  EXPECT_TRUE(FileAccessLogEntry(composed).isDuplicate(FileAccessLogEntry(decomposed)));
  // Now the combining accent is a grave instead of an acute. The user texts stay equivalent, so
  // the path alone must make the difference.
  decomposed.path = "/Users/analyst/cafe\xCC\x80.txt";
  EXPECT_FALSE(FileAccessLogEntry(composed).isDuplicate(FileAccessLogEntry(decomposed)));
}

TEST(Duplicate, TimeWindowIsTwoSecondsInclusive) {
  const struct {
    double first, second;
    bool duplicate;
    // clang-format off
  } cases[] = {
      {100.0, 100.0, true},
      {0.0, -0.0, true},
      {100.0, 102.0, true},      // exactly 2.0 s passes
      {102.0, 100.0, true},
      {100.0, 102.001, false},   // 2.001 s does not
      {102.001, 100.0, false},
      {736672089.123, 736672091.123, true},
      {-1.0, 1.0, true},
      {0.0, 1.5, true},
      {1.5, 3.0, true},
      {0.0, 3.0, false},         // not transitive: 0-1.5 and 1.5-3.0 are, 0-3.0 is not
      {std::nan(""), 0.0, false},
      {std::numeric_limits<double>::infinity(), 0.0, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " vs " << c.second);
    // Both entries come from the same event, so only the timestamps can decide. The check runs in
    // both directions because a signed difference would accept 102 before 100 but not the reverse,
    // and NaN or infinity must fail from either side.
    FileAccessEvent e = exampleEvent();
    e.timestamp = c.first;
    const FileAccessLogEntry a(e);
    e.timestamp = c.second;
    const FileAccessLogEntry b(e);
    EXPECT_EQ(a.isDuplicate(b), c.duplicate);
    EXPECT_EQ(b.isDuplicate(a), c.duplicate);
  }
}

TEST(Duplicate, EveryComparedValueCounts) {
  const FileAccessLogEntry base(exampleEvent());
  for (const auto& [name, change] : singleChanges()) {
    SCOPED_TRACE(name);
    FileAccessEvent e = exampleEvent();
    change(e);
    const FileAccessLogEntry other(e);
    EXPECT_FALSE(base.isDuplicate(other));
    EXPECT_FALSE(other.isDuplicate(base));
  }
}

}  // namespace
}  // namespace tarnwick
