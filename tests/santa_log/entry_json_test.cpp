/*
 * Checks the JSON text of a file access entry in both directions: encodeJson must produce exact
 * bytes, and decodeJson must accept only complete, correctly typed objects. Most encoding tests
 * fill a FileAccessEvent, wrap it in a FileAccessLogEntry and compare the text from encoded() with
 * a literal, with a simple byte-at-a-time escaper or with std::to_chars. The decoding tests start
 * from the worked example and change one thing at a time. The random tests use fixed seeds, so a
 * failure comes back on the next run.
 */
#include "santa_log/entry_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "santa_log/file_access_log_entry.h"
#include "tests/support/santa_events.h"

namespace tarnwick {
namespace {

// Must describe the same event as exampleJson below; a change to the shared test event needs the
// same change there.
FileAccessEvent exampleEvent() { return testing::parsedEvent(); }

// Starts from an empty buffer, so the result is the text of this one entry and nothing else.
std::string encoded(const FileAccessLogEntry& entry) {
  std::string out;
  encodeJson(entry, out);
  return out;
}

// The exact form: keys in alphabetical order, no spaces, every slash written as \/ and no line
// end. The decoding tests also use it as their valid starting point.
constexpr std::string_view exampleJson =
    R"({"accessType":"OPEN","action":"FILE_ACCESS","decision":"DENIED","gid":20,"group":"staff",)"
    R"("path":"\/Users\/analyst\/Documents\/report.txt","pid":4121,"policyName":"Docs",)"
    R"("policyVersion":"rev3","ppid":1,"process":"cat","processPath":"\/bin\/cat",)"
    R"("timestamp":736672089.123,"uid":501,"user":"analyst"})";

// Compares whole texts, so a change in key order, spacing or escaping fails here even if a JSON
// reader would not notice it.
TEST(Encode, WorkedExampleBytes) { EXPECT_EQ(encoded(FileAccessLogEntry(exampleEvent())), exampleJson); }

// Empty texts and zeros are written out, never left out, because decodeJson refuses an object that
// lacks any of these keys.
TEST(Encode, EmptyEntryStillHasAllFifteenKeys) {
  const std::string json = encoded(FileAccessLogEntry(FileAccessEvent{}));
  EXPECT_EQ(json, R"({"accessType":"","action":"","decision":"","gid":0,"group":"","path":"","pid":0,)"
                  R"("policyName":"","policyVersion":"","ppid":0,"process":"","processPath":"",)"
                  R"("timestamp":0,"uid":0,"user":""})");
  // The identifier belongs to the entry in memory and is not part of the written text.
  EXPECT_EQ(json.find("\"id\""), std::string::npos);
}

TEST(Encode, EscapesAndNumbers) {
  FileAccessEvent e;
  e.path = "a\"b\\c/d";
  e.process = std::string("\x01\b\f\n\r\t\x1f\x7f", 8);
  e.user = "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80";  // raw UTF-8, U+2028 included
  // The smallest int64 has no positive counterpart, so code that negates it before writing the
  // digits would overflow.
  e.pid = std::numeric_limits<std::int64_t>::min();
  e.uid = std::numeric_limits<std::int64_t>::max();
  e.gid = -5;
  e.timestamp = -0.1;
  const std::string json = encoded(FileAccessLogEntry(e));
  EXPECT_NE(json.find(R"("path":"a\"b\\c\/d")"), std::string::npos) << json;
  EXPECT_NE(json.find("\"process\":\"\\u0001\\b\\f\\n\\r\\t\\u001f\x7f\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"user\":\"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\""), std::string::npos);
  EXPECT_NE(json.find("\"pid\":-9223372036854775808,"), std::string::npos);
  EXPECT_NE(json.find("\"uid\":9223372036854775807,"), std::string::npos);
  EXPECT_NE(json.find("\"gid\":-5,"), std::string::npos);
  EXPECT_NE(json.find("\"timestamp\":-0.1,"), std::string::npos);

  // Whatever is inside, a real reader gets the same values back.
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["path"], e.path);
  EXPECT_EQ(parsed["process"], e.process);
  EXPECT_EQ(parsed["user"], e.user);
  EXPECT_EQ(parsed["pid"].get<std::int64_t>(), e.pid);
  EXPECT_EQ(parsed["timestamp"].get<double>(), -0.1);
}

TEST(Encode, ShortestRoundTripNumbers) {
  // clang-format off
  const std::pair<double, const char*> cases[] = {
      {736672089.123, "736672089.123"}, {0.0, "0"},        {1.0, "1"},
      {0.1, "0.1"},                     {-1.5, "-1.5"},    {1e21, "1e+21"},
      {-0.0, "0"},
      {5e-324, "5e-324"},               {123456789.000001, "123456789.000001"},
  };
  // clang-format on
  for (const auto& [value, text] : cases) {
    FileAccessEvent e;
    e.timestamp = value;
    const std::string json = encoded(FileAccessLogEntry(e));
    // The comma pins the end of the number: without it, an expected "1" would also be found at the
    // start of "1.5". Negative zero is expected as plain "0".
    EXPECT_NE(json.find(std::string("\"timestamp\":") + text + ","), std::string::npos) << json;
  }
}

// Texts are escaped a word at a time: every escaped byte, at every place in and across words,
// among plain ASCII and UTF-8 bytes, must come out as a byte-at-a-time reading of the rules does.
TEST(Encode, EscapesAtEveryPlaceOfAText) {
  // The slow reading of the rules that the encoder is measured against; it looks at one byte at a
  // time and knows nothing of words.
  const auto reference = [](std::string_view text) {
    std::string out;
    for (const char byte : text) {
      // Where char is signed, the bytes of UTF-8 text are negative and would pass the test for
      // being below 0x20.
      const auto c = static_cast<unsigned char>(byte);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += byte;
          }
      }
    }
    return out;
  };
  // The length is needed because the ninth byte is a NUL, at which the string would otherwise end.
  const std::string specials("\"\\/\b\f\n\r\t\x00\x01\x1f", 11);
  // Plain ASCII, and UTF-8 with bytes just around the escaped ones; each longer than the texts.
  const std::string utf8 = "\xC3\xA9\xE2\x80\xA8 ~\x7f\x20\x21\x2e\x30\x5b\x5d";
  // The fillers are 32 and 28 bytes long, enough for the longest text of 24.
  const std::string fillers[] = {"abcdefghijklmnopqrstuvwxyz012345", utf8 + utf8};
  for (const std::string& filler : fillers) {
    for (std::size_t length = 0; length <= 24; ++length) {
      // At the last step, at equals length, so nothing is replaced and the plain filler is tested
      // as well.
      for (std::size_t at = 0; at <= length; ++at) {
        // A second one in the same word, or a word further on.
        for (const std::size_t apart : {1, 3, 9}) {
          for (const char special : specials) {
            // substr would quietly return a shorter text if a filler were too short, and the
            // longer lengths would go untested.
            ASSERT_GE(filler.size(), length);
            std::string text = filler.substr(0, length);
            if (at < length) text[at] = special;
            // With at 7 and apart 1 the two bytes sit at 7 and 8, on both sides of an eight-byte
            // edge. A second place beyond the end of the text is skipped.
            if (at + apart < length) text[at + apart] = special;
            FileAccessEvent e;
            e.path = text;
            const std::string json = encoded(FileAccessLogEntry(e));
            // The quotes and commas on both sides pin the whole value, so bytes missing or added
            // at either end are noticed.
            const std::string expected = ",\"path\":\"" + reference(text) + "\",";
            ASSERT_NE(json.find(expected), std::string::npos)
                << "length " << length << " at " << at << " apart " << apart << ": " << json;
          }
        }
      }
    }
  }
}

// Random texts in every string field, against a reading of the rules one byte at a time: every
// byte value, with those that need an escape often enough that 16-byte blocks come with none, one
// or several, next to each other and on both sides of a block's edge. Every other entry's texts
// are copies that end where their buffer does, so that AddressSanitizer sees a read past them; the
// rest keep 80 bytes that would need escaping behind the text, so that such a read shows here.
TEST(Encode, RandomTextsAsAByteAtATimeReadingWritesThem) {
  // Does the same as the reference in the test above but is built differently, from a table and
  // snprintf.
  const auto reference = [](std::string_view text) {
    std::string out;
    for (const char byte : text) {
      const auto c = static_cast<unsigned char>(byte);
      static constexpr std::pair<char, char> named[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'\b', 'b'},
                                                        {'\f', 'f'}, {'\n', 'n'},  {'\r', 'r'}, {'\t', 't'}};
      const auto* hit =
          std::find_if(std::begin(named), std::end(named), [&](const auto& p) { return p.first == byte; });
      if (hit != std::end(named)) {
        out += '\\';
        out += hit->second;
      } else if (c < 0x20) {
        // Room for the backslash, the u, four digits and the closing NUL.
        char unicode[7];
        std::snprintf(unicode, sizeof unicode, "\\u%04x", c);
        out += unicode;
      } else {
        out += byte;
      }
    }
    return out;
  };

  // The engine's sequence is fixed by the C++ standard, and below() uses a plain remainder instead
  // of a library distribution, whose results may differ between libraries. So the round number in
  // a failure names the same texts everywhere.
  std::mt19937_64 random(20240506);
  const auto below = [&](std::uint64_t n) { return random() % n; };
  // How often a byte is one that needs an escape, in sixteenths: never, rarely, often, always.
  constexpr std::uint64_t densities[] = {0, 1, 4, 16};
  // Gives 0 to 80 bytes with one density for the whole text. At density 16 the first branch is
  // never taken, so each byte is one that needs an escape. The first branch draws from all 256
  // values.
  const auto randomText = [&] {
    std::string text(below(81), '\0');
    const std::uint64_t density = densities[below(std::size(densities))];
    for (char& byte : text) {
      if (below(16) >= density) {
        byte = static_cast<char>(below(256));
      } else if (below(2) == 0) {
        byte = "/\"\\"[below(3)];
      } else {
        byte = static_cast<char>(below(0x20));
      }
    }
    return text;
  };

  for (int round = 0; round < 20000; ++round) {
    FileAccessEvent e;
    std::string* const fields[] = {&e.accessType, &e.action,        &e.decision, &e.group,       &e.path,
                                   &e.policyName, &e.policyVersion, &e.process,  &e.processPath, &e.user};
    for (std::string* field : fields) {
      const std::string text = randomText();
      // Fills the buffer with 80 quotes and then copies the text over its start. The text is never
      // longer than 80, so the buffer is kept and quotes remain behind a shorter text. Assigning
      // the string by move could replace the buffer and lose them.
      field->assign(80, '"');
      field->assign(text.data(), text.size());
    }
    // Even rounds copy the event, and odd rounds move it, which hands over the buffers with the
    // quotes behind the text.
    const FileAccessLogEntry entry = round % 2 == 0 ? FileAccessLogEntry(e) : FileAccessLogEntry(std::move(e));
    // The expected text is built from the entry's own event, since e has been moved from in every
    // other round.
    const FileAccessEvent& in = entry.event();
    // The numbers are never set in this test, so they appear as fixed zeros between the ten random
    // texts.
    const std::string expected = R"({"accessType":")" + reference(in.accessType) + R"(","action":")" +
                                 reference(in.action) + R"(","decision":")" + reference(in.decision) +
                                 R"(","gid":0,"group":")" + reference(in.group) + R"(","path":")" + reference(in.path) +
                                 R"(","pid":0,"policyName":")" + reference(in.policyName) + R"(","policyVersion":")" +
                                 reference(in.policyVersion) + R"(","ppid":0,"process":")" + reference(in.process) +
                                 R"(","processPath":")" + reference(in.processPath) +
                                 R"(","timestamp":0,"uid":0,"user":")" + reference(in.user) + R"("})";
    ASSERT_EQ(encoded(entry), expected) << "round " << round;
  }
}

// The usual timestamp is written without std::to_chars: whatever the value, the text must be
// the one std::to_chars gives.
TEST(Encode, TimestampsAsToCharsWritesThem) {
  // Chosen by hand: both signs, whole and fractional values, sizes on both sides of 1e15, and
  // fractions of nine and ten decimals.
  std::vector<double> values = {1.0,
                                1.5,
                                -1.5,
                                0.5,
                                -0.25,
                                10.0,
                                100.25,
                                736672089.123,
                                -736672089.123,
                                1e14,
                                1e15,
                                1e15 - 0.5,
                                999999999999999.9,
                                123456.1234567891,
                                0.001,
                                1e-7,
                                12345678901234.5,
                                2.5e-3,
                                736000000.0,
                                99.99,
                                1.000000001,
                                1.0000000001};
  // The state of a xorshift generator. It must not be zero, because shifts and exclusive-ors of
  // zero give zero for ever.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    // Milliseconds, microseconds and nanoseconds around the years of Santa's logs, either side of 2001.
    const double seconds = static_cast<double>(next() % 2'000'000'000) - 1e9;
    const int digits = 1 + static_cast<int>(next() % 9);
    const double unit = std::pow(10.0, -digits);
    // With three digits, a draw of 123 adds 0.123, so -5 seconds becomes -4.877. The draw stays
    // below 10 to the power of digits, so the added part is always less than one second.
    values.push_back(seconds + static_cast<double>(next() % static_cast<std::uint64_t>(std::pow(10.0, digits))) * unit);
    double any;
    const std::uint64_t bits = next();
    // Taking random bits as a double reaches every magnitude, including very small and very large
    // ones. Infinities and NaN are left out because encodeJson throws on them.
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
  }
  for (const double value : values) {
    FileAccessEvent e;
    e.timestamp = value;
    const std::string json = encoded(FileAccessLogEntry(e));
    char expected[64];
    // std::to_chars would write negative zero as "-0", but the encoder writes "0", so both zeros
    // are compared as 0.0. It adds no closing NUL, which is why the text is built from the two
    // pointers.
    const char* end = std::to_chars(expected, expected + sizeof expected, value == 0 ? 0.0 : value).ptr;
    ASSERT_NE(json.find("\"timestamp\":" + std::string(static_cast<const char*>(expected), end) + ","),
              std::string::npos)
        << json;
  }
}

// JSON has no way to write infinity or NaN. The refusal must leave the caller's buffer as it was,
// without half an entry behind the earlier text.
TEST(Encode, NonFiniteTimestampIsRefusedWithoutOutput) {
  for (const double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()}) {
    FileAccessEvent e;
    e.timestamp = bad;
    std::string out = "kept";
    EXPECT_THROW(encodeJson(FileAccessLogEntry(e), out), EncodingError);
    EXPECT_EQ(out, "kept");
  }
}

TEST(Decode, RoundTripGivesSameEventNewId) {
  FileAccessEvent e = exampleEvent();
  e.path = "/tmp/\"quoted\"\\back/slash\ncaf\xC3\xA9";
  e.pid = std::numeric_limits<std::int64_t>::min();
  e.uid = std::numeric_limits<std::int64_t>::max();
  e.timestamp = -12345.678;
  const FileAccessLogEntry original(e);
  const auto back = decodeJson(encoded(original));
  ASSERT_TRUE(back.has_value());
  // The text carries no identifier, so decoding gives the entry a new one. Equality takes that
  // into account and fails, while isDuplicate compares what was recorded and holds.
  EXPECT_NE(back->id(), original.id());
  EXPECT_FALSE(*back == original);
  EXPECT_TRUE(back->isDuplicate(original));
  // An exact comparison of doubles is right here, because the shortest round-trip text reads back
  // as the very same value.
  EXPECT_EQ(back->event().timestamp, original.event().timestamp);
  EXPECT_EQ(back->event().path, original.event().path);
  EXPECT_EQ(back->event().pid, original.event().pid);
  EXPECT_EQ(back->event().uid, original.event().uid);
  EXPECT_EQ(encoded(*back), encoded(original));
}

TEST(Decode, StrictTypesAndKeys) {
  const auto base = nlohmann::json::parse(exampleJson);
  // Shows that the unchanged object is accepted, so each refusal below is due to the one change
  // made. dump() writes slashes without a backslash, so this also shows that the decoder takes
  // both forms.
  ASSERT_TRUE(decodeJson(base.dump()).has_value());

  for (const char* key : {"timestamp", "action", "policyVersion", "policyName", "path", "accessType", "decision", "pid",
                          "ppid", "process", "processPath", "uid", "user", "gid", "group"}) {
    SCOPED_TRACE(key);
    // Works on a copy, so that each key is tested with the other fourteen intact. A null counts no
    // more than an absent key.
    auto missing = base;
    missing.erase(key);
    EXPECT_FALSE(decodeJson(missing.dump()).has_value());
    auto null = base;
    null[key] = nullptr;
    EXPECT_FALSE(decodeJson(null.dump()).has_value());
  }

  // clang-format off
  const std::pair<const char*, nlohmann::json> wrong[] = {
      {"pid", "4121"},
      {"pid", 1.5},
      {"pid", 1.0},                          // a double, even a whole one, is not an integer
      {"pid", 9223372036854775808ULL},        // past int64
      {"pid", true},
      {"uid", nlohmann::json::array()},
      {"path", 5},
      {"user", nlohmann::json::object()},
      {"timestamp", "736672089.123"},
      {"timestamp", false},
  };
  // clang-format on
  for (const auto& [key, value] : wrong) {
    SCOPED_TRACE(std::string(key) + "=" + value.dump());
    auto bad = base;
    bad[key] = value;
    EXPECT_FALSE(decodeJson(bad.dump()).has_value());
  }

  // Any JSON number serves as a timestamp; integers take the whole int64 range.
  auto integral = base;
  integral["timestamp"] = 736672089;
  // Written as a subtraction because 9223372036854775808 does not fit a long long, and the minus
  // sign is applied only after the literal is read.
  integral["pid"] = -9223372036854775807LL - 1;
  integral["gid"] = 9223372036854775807LL;
  const auto read = decodeJson(integral.dump());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->event().timestamp, 736672089.0);
  EXPECT_EQ(read->event().pid, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read->event().gid, std::numeric_limits<std::int64_t>::max());
}

TEST(Decode, ExtraMembersIgnoredIncludingId) {
  auto object = nlohmann::json::parse(exampleJson);
  // A well-formed identifier, so it is ignored for being an extra member and not for being
  // unreadable.
  object["id"] = "00000000-0000-4000-8000-000000000000";
  object["extra"] = {{"nested", {1, 2, 3}}};
  const auto read = decodeJson(object.dump());
  ASSERT_TRUE(read.has_value());
  EXPECT_NE(read->id().text(), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(read->event().policyName, "Docs");
}

TEST(Decode, NotAnObjectOrNotJson) {
  // The last text is grammatical JSON with all fifteen keys and the right types, but 1e400 is
  // beyond the range of a double and must be refused, not turned into infinity.
  for (const std::string_view text :
       {"", "[]", "null", "42", "\"x\"", "{", "{\"pid\":}", "not json",
        R"({"timestamp":1e400,"action":"","policyVersion":"","policyName":"","path":"","accessType":"",)"
        R"("decision":"","pid":0,"ppid":0,"process":"","processPath":"","uid":0,"user":"","gid":0,"group":""})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeJson(text).has_value());
  }
  // Bytes that are not UTF-8 inside a string: refused, never passed through.
  std::string invalid(exampleJson);
  // The closing quote and brace in the search pick the user value at the end and not the same word
  // in the path. The replacement is also seven bytes long, and 0xFF never occurs in UTF-8.
  invalid.replace(invalid.find("analyst\"}"), 7, "anal\xFFst");
  EXPECT_FALSE(decodeJson(invalid).has_value());
}

}  // namespace
}  // namespace tarnwick
