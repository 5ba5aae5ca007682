/*
 * Checks how one log line becomes a file-access entry, how an internet date-time becomes seconds
 * counted from 2001-01-01 UTC, and how the lines of interest are picked out of a block of text.
 * Hand-written tables fix the rules by example. Random inputs from a fixed-seed generator are then
 * compared with plain second implementations: a map-based field splitter, and calendar arithmetic
 * through timegm and 128-bit integers. Tests share only constants and stateless helpers, so they
 * can run in any order. Expected numbers are compared exactly, with no tolerance for rounding.
 */
#include "santa_log/parser.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/utf8.h"
#include "santa_log/timestamp.h"

namespace tarnwick {
namespace {

// Several tests edit this text by fixed offsets: the opening bracket is at index 0 and the 24
// characters of the time begin at index 1. A change to the time's length has to be carried into
// those edits.
constexpr std::string_view exampleLine =
    "[2024-05-06T07:08:09.123Z] I santad: action=FILE_ACCESS|policy_version=rev3|policy_name=Docs|"
    "path=/Users/analyst/Documents/report.txt|access_type=OPEN|decision=DENIED|pid=4121|ppid=1|"
    "process=cat|processpath=/bin/cat|uid=501|user=analyst|gid=20|group=staff";

// Ends just before the payload, so a test appends text that starts with "action=FILE_ACCESS" and
// gets a whole line with a valid time.
constexpr std::string_view prefix = "[2024-05-06T07:08:09.123Z] I santad: ";

// Lets table-driven tests name a member by string and compare text with text: integers go through
// std::to_string, so an unset pid reads as "0". The names are those of the event's members, not
// the keys in the log, hence "policyVersion" rather than "policy_version". An unknown name fails
// the running test and yields empty text.
std::string field(const FileAccessLogEntry& e, std::string_view name) {
  if (name == "action") return e.event().action;
  if (name == "policyVersion") return e.event().policyVersion;
  if (name == "policyName") return e.event().policyName;
  if (name == "path") return e.event().path;
  if (name == "accessType") return e.event().accessType;
  if (name == "decision") return e.event().decision;
  if (name == "pid") return std::to_string(e.event().pid);
  if (name == "ppid") return std::to_string(e.event().ppid);
  if (name == "process") return e.event().process;
  if (name == "processPath") return e.event().processPath;
  if (name == "uid") return std::to_string(e.event().uid);
  if (name == "user") return e.event().user;
  if (name == "gid") return std::to_string(e.event().gid);
  if (name == "group") return e.event().group;
  ADD_FAILURE() << "no field " << name;
  return {};
}

// __extension__ keeps GCC and Clang from warning about the non-standard 128-bit types in pedantic
// builds.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// std::from_chars rounds once, to the nearest double, and ignores the locale, which makes it the
// yardstick for the parser's own rounding. The error code is not looked at and unparsable text
// leaves 0, so pass well-formed decimals only.
double decimal(std::string_view text) {
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

TEST(ParseLogLine, WorkedExample) {
  const auto entry = parseLogLine(exampleLine);
  ASSERT_TRUE(entry.has_value());
  // Exact comparison on purpose: the parser has to produce the same double the compiler makes from
  // this literal, so an error in the last bit fails.
  EXPECT_EQ(entry->event().timestamp, 736672089.123);
  EXPECT_EQ(entry->event().action, "FILE_ACCESS");
  EXPECT_EQ(entry->event().policyVersion, "rev3");
  EXPECT_EQ(entry->event().policyName, "Docs");
  EXPECT_EQ(entry->event().path, "/Users/analyst/Documents/report.txt");
  EXPECT_EQ(entry->event().accessType, "OPEN");
  EXPECT_EQ(entry->event().decision, "DENIED");
  EXPECT_EQ(entry->event().pid, 4121);
  EXPECT_EQ(entry->event().ppid, 1);
  EXPECT_EQ(entry->event().process, "cat");
  EXPECT_EQ(entry->event().processPath, "/bin/cat");
  EXPECT_EQ(entry->event().uid, 501);
  EXPECT_EQ(entry->event().user, "analyst");
  EXPECT_EQ(entry->event().gid, 20);
  EXPECT_EQ(entry->event().group, "staff");

  // Parsing the same text twice gives two entries with different ids. They therefore compare
  // unequal with ==, while isDuplicate still recognises the same content.
  const auto again = parseLogLine(exampleLine);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->id(), entry->id());
  EXPECT_FALSE(*again == *entry);
  EXPECT_TRUE(again->isDuplicate(*entry));
}

TEST(ParseLogLine, ZoneOffsetNamesTheSameInstant) {
  std::string line(exampleLine);
  // Swaps the 24 characters between the brackets for the same moment written two hours ahead:
  // 09:08:09 at +02:00 is 07:08:09 UTC, so the expected timestamp stays that of the worked
  // example.
  line.replace(1, 24, "2024-05-06T09:08:09.123+02:00");
  const auto entry = parseLogLine(line);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->event().timestamp, 736672089.123);
}

// Each case breaks one precondition for an entry: a closing bracket, a time in the accepted form
// right after a single leading character, or the exact, case-sensitive text "action=FILE_ACCESS"
// after it.
TEST(ParseLogLine, LinesThatYieldNothing) {
  const std::string noFraction = [] {
    std::string line(exampleLine);
    // Index 20 is the dot: one bracket plus the 19 characters of "2024-05-06T07:08:09" come before
    // it. What remains is a valid time but for the missing fraction, which is mandatory.
    line.replace(20, 4, "");  // drop ".123"
    return line;
  }();
  // clang-format off
  const std::string cases[] = {
      "",
      "]",
      "no bracket action=FILE_ACCESS|pid=1",
      "]2024-05-06T07:08:09.123Z] action=FILE_ACCESS",
      "[] action=FILE_ACCESS",
      noFraction,
      "[2024-05-06T07:08:09.123Z] I santad: action=EXEC|pid=1",
      "[2024-05-06T07:08:09.123Z] I santad: Action=FILE_ACCESS|pid=1",
      "[2024-05-06T07:08:09.123Z] I santad: action=FILE_ACCES",
      "[2024-05-06T07:08:09.123Z I santad: action=FILE_ACCESS",  // first "]" is far away
      "[2024-05-06 07:08:09.123Z] I santad: action=FILE_ACCESS",
      "[2024-05-06T07:08:09.123] I santad: action=FILE_ACCESS",
      " [2024-05-06T07:08:09.123Z] I santad: action=FILE_ACCESS",  // two leading characters
  };
  // clang-format on
  for (const std::string& line : cases) {
    // Names the offending case in a failure message, since the assertions inside the loop share
    // one source line.
    SCOPED_TRACE(line);
    EXPECT_FALSE(parseLogLine(line).has_value());
  }
}

// The character before the time is dropped without being checked, but it must be dropped as a
// whole character, not as one byte. The leads take one, two and three bytes in UTF-8, and the lone
// 0xFF, which is ill-formed, still counts as one character.
TEST(ParseLogLine, AnyLeadingCharacterIsSkipped) {
  for (const std::string lead : {"[", "x", "\xC3\xA9", "\xE2\x9F\xA6", "\xFF"}) {
    SCOPED_TRACE(lead);
    const auto entry = parseLogLine(lead + "2024-05-06T07:08:09.123Z] action=FILE_ACCESS");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->event().timestamp, 736672089.123);
  }
}

// Keys absent from the line are no error: text members stay empty and integer members stay 0.
TEST(ParseLogLine, ActionAloneLeavesDefaults) {
  const auto entry = parseLogLine(std::string(prefix) + "action=FILE_ACCESS");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->event().action, "FILE_ACCESS");
  for (const char* name :
       {"policyVersion", "policyName", "path", "accessType", "decision", "process", "processPath", "user", "group"}) {
    EXPECT_EQ(field(*entry, name), "") << name;
  }
  for (const char* name : {"pid", "ppid", "uid", "gid"}) EXPECT_EQ(field(*entry, name), "0") << name;
}

// Pins the rules for one payload piece at a time. Pieces are cut at "|", leading "=" signs are
// skipped, and the next "=" parts key from value. A value that is empty before trimming drops the
// piece, while one that only becomes empty by trimming is stored: "|pid=5|pid=" keeps 5, but
// "|pid=5|pid= " gives 0. An integer that is malformed or outside 64 bits becomes 0 and does not
// reject the line.
TEST(ParseLogLine, FieldRules) {
  const struct {
    const char* payload;  // after "action=FILE_ACCESS"
    // Name as field() takes it, which may differ from the key in the payload.
    const char* field;
    // Text form of the value; integers appear as std::to_string prints them, so "007" is expected
    // back as "7".
    const char* expected;
    // clang-format off
  } cases[] = {
      {"|pid=5|pid=7", "pid", "7"},                  // the last repeated key wins
      {"|pid=5|pid=", "pid", "5"},                   // nothing after "=": piece ignored
      {"|pid=5|pid= ", "pid", "0"},                  // a space: replaced by empty text
      {"|path=/a|path= ", "path", ""},
      {"|pid=abc", "pid", "0"},
      {"|pid=12a", "pid", "0"},
      {"|pid=-", "pid", "0"},
      {"|pid=+", "pid", "0"},
      {"|pid=+-5", "pid", "0"},
      {"|pid=--5", "pid", "0"},
      {"|pid=1.5", "pid", "0"},
      {"|pid=1 2", "pid", "0"},
      {"|pid=99999999999999999999", "pid", "0"},
      {"|pid=9223372036854775807", "pid", "9223372036854775807"},
      {"|pid=9223372036854775808", "pid", "0"},
      {"|pid=-9223372036854775808", "pid", "-9223372036854775808"},
      {"|pid=-9223372036854775809", "pid", "0"},
      {"|pid=-5", "pid", "-5"},
      {"|pid=+7", "pid", "7"},
      {"|pid=007", "pid", "7"},
      {"|pid=-0", "pid", "0"},
      {"|pid= 12 ", "pid", "12"},
      {"|pid=\t12\t", "pid", "12"},
      {"|pid=\xC2\xA0" "12\xE3\x80\x80", "pid", "12"},   // U+00A0 and U+3000 are spaces
      {"|pid=\xE2\x80\x8B" "12", "pid", "0"},            // U+200B is not
      {"|pid=12\n", "pid", "0"},                         // line breaks are not trimmed
      {"|pid=\xEF\xBC\x91", "pid", "0"},                 // FULLWIDTH DIGIT ONE is no digit
      {"|path=/a=b", "path", "/a=b"},
      {"|=path=/a", "path", "/a"},
      {"|==path==/a", "path", "=/a"},
      {"|path=/a|b", "path", "/a"},
      {"|path=/a|b|c=", "path", "/a"},
      {"|path", "path", ""},
      {"|PID=5", "pid", "0"},
      {"|processPath=/bin/cat", "processPath", ""},
      {"|processpath=/bin/cat", "processPath", "/bin/cat"},
      {"|| pid = 5 |", "pid", "5"},
      {"| \tuser\t =  ann  b ", "user", "ann  b"},
      {"|user=\xE2\x80\x83" "ann\xE2\x80\xAF", "user", "ann"},  // EM SPACE, NARROW NBSP
      {"|user=caf\xC3\xA9", "user", "caf\xC3\xA9"},
      {"|action=OTHER", "action", "OTHER"},          // a later "action" piece wins
      {"|policy_version=v|policy_name=n|access_type=t", "policyVersion", "v"},
      {"|policy_version=v|policy_name=n|access_type=t", "policyName", "n"},
      {"|policy_version=v|policy_name=n|access_type=t", "accessType", "t"},
      {"|uid=1|gid=2|ppid=3", "ppid", "3"},
      {"|group=a b c", "group", "a b c"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The payload follows the action value directly, so each case has to open with "|"; without it
    // the text would become part of the action.
    const auto entry = parseLogLine(std::string(prefix) + "action=FILE_ACCESS" + c.payload);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(field(*entry, c.field), c.expected);
  }
}

// Whatever stands between the bracket and the action, even separators and a complete "pid=9", must
// not stop the pid after it from being read as 3. In the last case the marker occurs twice, and
// the result is 3 whichever occurrence starts the payload.
TEST(ParseLogLine, TextBeforeTheActionDoesNotMatter) {
  for (const char* middle : {"", " I santad: ", " anything | pid=9 | path=/x ", " action=FILE_ACCESS "}) {
    SCOPED_TRACE(middle);
    const auto entry = parseLogLine(std::string("[2024-05-06T07:08:09.123Z]") + middle + "action=FILE_ACCESS|pid=3");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->event().pid, 3);
  }
}

// Bad bytes do not reject the line; they turn into U+FFFD, which is EF BF BD in UTF-8. A truncated
// sequence gives one replacement, not one per byte: the two bytes E2 82 at the end of "process"
// become a single U+FFFD.
TEST(ParseLogLine, IllFormedUtf8BecomesReplacementCharacters) {
  // The literal is split after \xFF because "b" is a hex digit and would otherwise be read as part
  // of the escape.
  const auto entry = parseLogLine(std::string(prefix) +
                                  "action=FILE_ACCESS|path=/a\xFF"
                                  "b|user=\xC3|process=ok\xE2\x82");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->event().path,
            "/a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(entry->event().user, "\xEF\xBF\xBD");
  EXPECT_EQ(entry->event().process, "ok\xEF\xBF\xBD");
  for (const std::string& text : {entry->event().path, entry->event().user, entry->event().process}) {
    EXPECT_TRUE(platform::isValidUtf8(text));
  }
}

// Every prefix of the worked example: no crash, and an entry only where the rules allow
// one, with every value a prefix of the example's.
TEST(ParseLogLine, EveryCutOfTheWorkedExample) {
  const auto full = parseLogLine(exampleLine);
  ASSERT_TRUE(full.has_value());
  // 18 is the length of "action=FILE_ACCESS". The marker begins at index 37, so cuts of 55
  // characters or more must give an entry and shorter ones must not.
  const std::size_t markerEnd = exampleLine.find("action=FILE_ACCESS") + 18;
  // The bound is inclusive so that the uncut line is tried as well.
  for (std::size_t length = 0; length <= exampleLine.size(); ++length) {
    SCOPED_TRACE(length);
    const std::string_view cut = exampleLine.substr(0, length);
    const auto entry = parseLogLine(cut);
    ASSERT_EQ(entry.has_value(), length >= markerEnd);
    if (!entry) continue;
    EXPECT_EQ(entry->event().timestamp, full->event().timestamp);
    EXPECT_EQ(entry->event().action, "FILE_ACCESS");
    for (const char* name :
         {"policyVersion", "policyName", "path", "accessType", "decision", "process", "processPath", "user", "group"}) {
      const std::string value = field(*entry, name);
      // Compares only as many characters as the cut left: "path=/Us" must give "/Us", the start of
      // the full path. An empty value passes, as the cut may fall before the field.
      EXPECT_EQ(field(*full, name).substr(0, value.size()), value) << name;
    }
    for (const char* name : {"pid", "ppid", "uid", "gid"}) {
      const std::string value = field(*entry, name);
      // A cut inside a number gives its leading digits, such as 41 from 4121. A cut before the
      // first digit gives the default 0, which need not be a prefix of the full value.
      EXPECT_TRUE(value == "0" || field(*full, name).rfind(value, 0) == 0) << name << "=" << value;
    }
  }
}

// xorshift64 with a fixed seed: the same random cases on every run.
class XorShift {
 public:
  // The seed must not be zero: shifts and xors of zero give zero, so the generator would return 0
  // forever.
  explicit XorShift(std::uint64_t seed) : state_(seed) {}
  std::uint64_t operator()() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  std::uint64_t state_;
};

// The field rules written the plain way (a map, whole code points), against the parser on
// random payloads built from the characters that matter.
std::map<std::string, std::string> referenceFields(const std::string& payload) {
  // Blanks that get trimmed. Line breaks and U+200B are left out deliberately, in step with the
  // FieldRules cases that expect them to survive and spoil a number.
  const auto isSpace = [](char32_t c) {
    return c == U' ' || c == U'\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
  };
  // Works on whole code points because several of the blanks take two or three bytes in UTF-8.
  // Only the ends are trimmed; blanks inside the text stay.
  const auto trim = [&](const std::string& text) {
    // Decode (the alphabet below is well-formed UTF-8), trim, encode back.
    std::u32string cps;
    // No step in the loop header: the index advances by the length of the sequence just decoded.
    for (std::size_t i = 0; i < text.size();) {
      const auto b = static_cast<unsigned char>(text[i]);
      // The lead byte alone gives the length, and the bytes after it are read without a bounds
      // check, so the input has to be well-formed UTF-8.
      const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      // The shift leaves just the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for
      // three. For C2 A0 that is 2, and the next line makes (2 << 6) | 0x20 = 0xA0, the no-break
      // space.
      char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
      for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      cps.push_back(c);
      i += n;
    }
    // The kept range is half-open. For text made of blanks only, first runs up to last and the
    // result is empty.
    std::size_t first = 0, last = cps.size();
    while (first < last && isSpace(cps[first])) ++first;
    while (last > first && isSpace(cps[last - 1])) --last;
    std::string out;
    for (std::size_t i = first; i < last; ++i) {
      const char32_t c = cps[i];
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        // Three bytes is the longest form written here, which covers code points up to U+FFFF. A
        // test alphabet with anything above that would need a four-byte branch.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  };
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  // With "<=" the piece after the last "|" is visited too, even when it is empty. The loop ends
  // because the final piece sets start to size + 1.
  while (start <= payload.size()) {
    std::size_t bar = payload.find('|', start);
    if (bar == std::string::npos) bar = payload.size();
    std::string piece = payload.substr(start, bar - start);
    start = bar + 1;
    if (piece.empty()) continue;
    std::size_t keyStart = 0;
    while (keyStart < piece.size() && piece[keyStart] == '=') ++keyStart;
    // Searching from keyStart makes the first "=" after the key the divider, so later ones belong
    // to the value: "==path==/a" gives key "path" and value "=/a". A piece of nothing but "="
    // finds no divider and is dropped.
    const std::size_t equals = piece.find('=', keyStart);
    // The emptiness test has to come before trimming. Otherwise "pid= " would be ignored, leaving
    // an earlier pid in place instead of replacing it with empty text.
    if (equals == std::string::npos || equals + 1 == piece.size()) continue;
    // Assignment through operator[] overwrites, so the last of several equal keys wins.
    fields[trim(piece.substr(keyStart, equals - keyStart))] = trim(piece.substr(equals + 1));
  }
  return fields;
}

// The pattern is checked first because std::stoll alone is more lenient: it skips leading white
// space and stops at the first non-digit, so "12a" would give 12 instead of 0. Values too large
// for the type arrive as out_of_range and become 0 as well.
std::int64_t referenceInteger(const std::string& text) {
  // Static so that the pattern is built once; the random test calls this four times in each of its
  // 20000 rounds.
  static const std::regex form("[+-]?[0-9]+");
  if (!std::regex_match(text, form)) return 0;
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used, 10);
    return used == text.size() ? value : 0;
  } catch (const std::out_of_range&) {
    return 0;
  }
}

TEST(ParseLogLine, AgreesWithAPlainReadingOfTheRules) {
  // Repeated entries raise the odds of separators: "|" is 3 of the 32 choices and "=" is 2. Each
  // entry is well-formed UTF-8 by itself, so any sequence of them is too, which the reference
  // decoder depends on. Two "9999999999" in a row make a 20-digit number and reach the overflow
  // rule.
  const std::vector<std::string> alphabet = {"|",
                                             "|",
                                             "|",
                                             "=",
                                             "=",
                                             " ",
                                             "\t",
                                             "pid",
                                             "ppid",
                                             "uid",
                                             "gid",
                                             "path",
                                             "user",
                                             "group",
                                             "action",
                                             "process",
                                             "processpath",
                                             "policy_name",
                                             "PID",
                                             "1",
                                             "7",
                                             "0",
                                             "-",
                                             "+",
                                             "9999999999",
                                             "/a",
                                             ".",
                                             "\xC2\xA0",
                                             "\xE3\x80\x80",
                                             "\xE2\x80\x8B",
                                             "\xC3\xA9",
                                             "x"};
  // Pairs of log key and field() name for the text members. Keys that the alphabet cannot spell,
  // such as "policy_version", check that a member stays empty.
  const char* const keys[][2] = {
      {"action", "action"},   {"policy_version", "policyVersion"}, {"policy_name", "policyName"},
      {"path", "path"},       {"access_type", "accessType"},       {"decision", "decision"},
      {"process", "process"}, {"processpath", "processPath"},      {"user", "user"},
      {"group", "group"}};
  // Any fixed non-zero seed would do; changing it changes which payloads are tried.
  XorShift next(0x9E3779B97F4A7C15ULL);
  for (int round = 0; round < 20000; ++round) {
    // Random text is appended without a separator, so it may lengthen the action itself: a first
    // pick of "x" makes the action "FILE_ACCESSx". The line still yields an entry, because the
    // marker is matched as a plain piece of text.
    std::string payload = "action=FILE_ACCESS";
    // Up to 300 bytes or so: the separators are found 64 bytes at a time, so pieces must
    // straddle those boundaries too.
    const int length = static_cast<int>(next() % (round % 2 == 0 ? 24 : 96));
    for (int i = 0; i < length; ++i) payload += alphabet[next() % alphabet.size()];
    SCOPED_TRACE(payload);
    const auto entry = parseLogLine(std::string(prefix) + payload);
    ASSERT_TRUE(entry.has_value());
    const auto expected = referenceFields(payload);
    // A missing key reads as empty text, which matches the parser's default and which
    // referenceInteger turns into 0.
    const auto value = [&](const char* key) {
      const auto it = expected.find(key);
      return it == expected.end() ? std::string() : it->second;
    };
    // ASSERT rather than EXPECT ends the test at the first mismatch, so one broken rule does not
    // print thousands of failures.
    for (const auto& [logKey, name] : keys) ASSERT_EQ(field(*entry, name), value(logKey)) << name;
    ASSERT_EQ(entry->event().pid, referenceInteger(value("pid")));
    ASSERT_EQ(entry->event().ppid, referenceInteger(value("ppid")));
    ASSERT_EQ(entry->event().uid, referenceInteger(value("uid")));
    ASSERT_EQ(entry->event().gid, referenceInteger(value("gid")));
  }
}

// Results are seconds from 2001-01-01T00:00:00 UTC, negative before it, with the offset subtracted
// from the written time. For example 19:00 at -05:00 on 2000-12-31 is midnight UTC, hence 0, and
// midnight at -23:59 is 23 * 3600 + 59 * 60 = 86340 seconds later in UTC. Fractions count forward
// even before the epoch: 23:59:58.75 is -2 + 0.75 = -1.25.
TEST(InternetDateTime, AcceptedFormsAndTheirInstants) {
  // clang-format off
  const std::pair<const char*, double> cases[] = {
      {"2001-01-01T00:00:00.0Z", 0.0},
      {"2001-01-01T00:00:00.5+00:00", 0.5},
      {"2001-01-01T01:00:00.000+01:00", 0.0},
      {"2000-12-31T19:00:00.0-05:00", 0.0},
      {"2000-12-31T23:59:59.5Z", -0.5},
      {"2000-12-31T23:59:58.75Z", -1.25},
      {"2000-12-31T23:59:58.0000Z", -2.0},
      {"1970-01-01T00:00:00.0Z", -978307200.0},
      {"2024-05-06T07:08:09.123Z", 736672089.123},
      {"2024-05-06T09:08:09.123+02:00", 736672089.123},
      {"2024-05-06T00:08:09.123-07:00", 736672089.123},
      {"2024-05-06T07:08:09.1Z", 736672089.1},
      {"2024-05-06T07:08:09.123456789012345Z", decimal("736672089.123456789012345")},
      {"2024-02-29T12:00:00.0Z", 730900800.0},
      {"2000-02-29T00:00:00.0Z", -26524800.0},
      {"2016-12-31T23:59:60.5Z", decimal("504921600.5")},  // leap second: next minute
      {"0000-01-01T00:00:00.0Z", -63145526400.0},
      {"9999-12-31T23:59:59.9Z", decimal("252423993599.9")},
      {"2001-01-01T00:00:00.0-23:59", 86340.0},
  };
  // clang-format on
  for (const auto& [text, instant] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parseInternetDateTime(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, instant);
  }
  // The worked example is exactly the double nearest to 736672089.123.
  EXPECT_EQ(*parseInternetDateTime("2024-05-06T07:08:09.123Z"), decimal("736672089.123"));
  // Second 60 is read as second 0 of the following minute, so the two spellings share one instant.
  EXPECT_EQ(*parseInternetDateTime("2017-01-01T00:00:00.5Z"), *parseInternetDateTime("2016-12-31T23:59:60.5Z"));
}

// Against an independent reckoning: timegm for the whole seconds, exact integer arithmetic
// for the decimal, from_chars for the one rounding.
TEST(InternetDateTime, NearestDoubleForManyInstants) {
  XorShift next(0x2545F4914F6CDD1DULL);
  for (int i = 0; i < 20000; ++i) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(next() % 300);  // 1900-2199
    tm.tm_mon = static_cast<int>(next() % 12);
    // Days stop at 28 so that each month and year accepts them; month ends and leap days are left
    // to the hand-written cases.
    tm.tm_mday = 1 + static_cast<int>(next() % 28);
    tm.tm_hour = static_cast<int>(next() % 24);
    tm.tm_min = static_cast<int>(next() % 60);
    tm.tm_sec = static_cast<int>(next() % 60);
    // At most 18 digits, which keeps the scaled total near 10^28, far inside 128 bits, and the
    // text at 39 characters, well within the buffer below.
    const int digits = 1 + static_cast<int>(next() % 18);
    std::string fraction;
    for (int d = 0; d < digits; ++d) fraction += static_cast<char>('0' + next() % 10);

    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%sZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, fraction.c_str());
    // timegm reads the fields as UTC, unlike mktime, so the machine's time zone has no influence.
    // 978307200 is the Unix time of 2001-01-01T00:00:00 UTC.
    const std::int64_t whole = static_cast<std::int64_t>(::timegm(&tm)) - 978307200;

    // Becomes the instant scaled by 10^digits, without rounding. Adding digits is right for
    // negative seconds too: -2 with fraction "75" goes -2, -13, -125, which stands for -1.25.
    Int128 total = whole;
    for (const char c : fraction) total = total * 10 + (c - '0');
    const bool negative = total < 0;
    // Negated after the conversion to unsigned, where wrap-around is defined and gives the
    // absolute value.
    UInt128 magnitude = negative ? -static_cast<UInt128>(total) : static_cast<UInt128>(total);
    std::string digitsText;
    // The body runs at least once so that a total of zero still yields the digit "0".
    do {
      digitsText.insert(digitsText.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
      magnitude /= 10;
    } while (magnitude > 0);
    while (digitsText.size() <= fraction.size()) digitsText.insert(digitsText.begin(), '0');
    // The zeros added above guarantee a digit before the point: a magnitude of 5 with two fraction
    // digits is padded to "005" and becomes "0.05". The sign has to go in last, or it would count
    // as a digit in the padding.
    digitsText.insert(digitsText.size() - fraction.size(), ".");
    if (negative) digitsText.insert(digitsText.begin(), '-');

    SCOPED_TRACE(std::string(text) + " = " + digitsText);
    const auto parsed = parseInternetDateTime(text);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(*parsed, decimal(digitsText));
  }
}

// The form is strict: capital "T" and "Z", fixed field widths, at least one ASCII fraction digit,
// and an offset written with a colon. The whole text must be used up, so a trailing blank or
// second zone is refused. Dates are checked against the calendar, which is why 1900-02-29 fails
// while 2000-02-29 is accepted above; second 60 passes but 61 does not, and hour 24 is refused.
TEST(InternetDateTime, RejectedTexts) {
  for (const char* text : {
           "",
           "2024-05-06T07:08:09Z",
           "2024-05-06T07:08:09.Z",
           "2024-05-06T07:08:09.123",
           "2024-05-06t07:08:09.123Z",
           "2024-05-06T07:08:09.123z",
           "2024-05-06 07:08:09.123Z",
           "2024-05-06T07:08:09.123+0200",
           "2024-05-06T07:08:09.123+02",
           "2024-05-06T07:08:09.123+2:00",
           "2024-05-06T07:08:09.123 Z",
           " 2024-05-06T07:08:09.123Z",
           "2024-05-06T07:08:09.123Z ",
           "2024-05-06T07:08:09,123Z",
           "20240506T070809.123Z",
           "24-05-06T07:08:09.123Z",
           "+2024-05-06T07:08:09.123Z",
           "12024-05-06T07:08:09.123Z",
           "2024-5-06T07:08:09.123Z",
           "2024-13-06T07:08:09.123Z",
           "2024-00-06T07:08:09.123Z",
           "2024-05-00T07:08:09.123Z",
           "2024-05-32T07:08:09.123Z",
           "2024-04-31T07:08:09.123Z",
           "2023-02-29T07:08:09.123Z",
           "1900-02-29T07:08:09.123Z",
           "2024-05-06T24:00:00.0Z",
           "2024-05-06T07:60:09.123Z",
           "2024-05-06T07:08:61.123Z",
           "2024-05-06T07:08:09.123+24:00",
           "2024-05-06T07:08:09.123+02:60",
           "2024-05-06T07:08:09.12a3Z",
           "2024-05-06T07:08:09.123ZZ",
           "2024-05-06T07:08:09.-1Z",
           "2024-05-06T07:08:09.123+02:00Z",
           "2024-05-06T07:08:09.123Z+02:00",
           "2024-05-06T07:08:09.\xD9\xA1Z",  // ARABIC-INDIC DIGIT ONE
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseInternetDateTime(text).has_value());
  }
}

// Collects the lines in the order the callback receives them, copying each view into its own
// string so the result does not depend on the block's lifetime.
std::vector<std::string> fileAccessLines(std::string_view block) {
  std::vector<std::string> lines;
  forEachFileAccessLine(block, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

// A line with the marker right after its time is taken without a search; any other place of
// the marker, or a bracket that belongs to another line, must be found all the same.
TEST(ForEachFileAccessLine, FindsTheLinesWhereverTheMarkerIs) {
  const std::string usual = "[2024-05-06T07:08:09.123Z] I santad: action=FILE_ACCESS|path=/a";
  const std::string exec = "[2024-05-06T07:08:09.123Z] I santad: action=EXEC|path=/bin/cat";
  // The first "]" here is followed by other text and only the second by the marker, so stopping at
  // the first bracket would miss the line.
  const std::string late = "x [2024-05-06T07:08:09.123Z] y] I santad: action=FILE_ACCESS|path=/b";
  const std::string noBracket = "I santad: action=FILE_ACCESS|path=/c";
  const std::string noSpace = "[t]I santad: action=FILE_ACCESS|path=/d";
  // Puts the bracket 80 characters into the line, so a look at only the beginning does not find
  // it.
  const std::string farBracket = std::string(80, 'z') + "] I santad: action=FILE_ACCESS|path=/e";
  // The marker breaks off at the end of the line. It must not match, nor keep the following line
  // from being found.
  const std::string cut = "[t] I santad: action=FILE_ACC";
  const struct {
    std::vector<std::string> lines;
    std::vector<std::string> expected;
  } cases[] = {
      {{usual, usual, usual}, {usual, usual, usual}},
      {{exec, usual, exec, exec, usual}, {usual, usual}},
      {{late, usual, noBracket, noSpace}, {late, usual, noBracket, noSpace}},
      // The first ']' within reach is the next line's: not this line's time.
      {{"ab", usual}, {usual}},
      {{"[", "]", usual}, {usual}},
      {{farBracket, exec}, {farBracket}},
      {{cut, exec}, {}},
      {{cut, usual}, {usual}},
      {{exec}, {}},
      {{""}, {}},
  };
  for (const auto& c : cases) {
    std::string block;
    // Each line gets a line feed, the last one included, while the expected strings have none: the
    // callback has to receive lines without their terminator.
    for (const std::string& line : c.lines) block += line + "\n";
    SCOPED_TRACE(block);
    // Comparing whole vectors checks number, order and exact extent of the lines, so a line
    // reported twice or with its start cut off fails.
    EXPECT_EQ(fileAccessLines(block), c.expected);
  }
}

}  // namespace
}  // namespace tarnwick
