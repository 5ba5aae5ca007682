#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tarnwick::platform {
namespace {

TEST(GraphemeCount, CountsUserPerceivedCharacters) {
  // clang-format off
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"\r\n", 1},
      {"a\r\nb", 3},
      {"\n\r", 2},
      {"e\xCC\x81", 1},
      {"\xC3\xA9", 1},
      {"a\xCC\xA3\xCC\x81" "b", 2},
      // Family: man ZWJ woman ZWJ girl.
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},
      // Two regional-indicator flags: FR, DE.
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},
      // Hangul L + V jamo form one syllable.
      {"\xE1\x84\x80\xE1\x85\xA1", 1},
      // Thumbs up with a skin-tone modifier.
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},
      // Ill-formed bytes count as their replacements.
      {"a\xFF\xFE", 3},
  };
  // clang-format on
  for (const auto& [text, count] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(graphemeCount(text), count);
  }
}

TEST(Utf8Repair, ReplacesEachMaximalIllFormedSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  // clang-format off
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},           // valid four-byte sequence
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},           // U+10FFFF
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xC3", fffd},                                     // truncated at the end
      {"\xE2\x82", fffd},                                 // one subpart, one replacement
      {"\xE2\x82" "a", fffd + "a"},
      {"\xC0\xAF", fffd + fffd},                           // overlong "/"
      {"\xE0\x80\xAF", fffd + fffd + fffd},                // overlong three-byte form
      {"\xED\xA0\x80", fffd + fffd + fffd},                // UTF-16 surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},     // past U+10FFFF
      {"\xF0\x9F\x98", fffd},
      {"\x80\x80", fffd + fffd},                           // stray continuation bytes
      {"\xF8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
  };
  // clang-format on
  for (const auto& [input, repaired] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(repairUtf8(input), repaired);
    EXPECT_EQ(isValidUtf8(input), input == repaired);
    EXPECT_TRUE(isValidUtf8(repairUtf8(input)));
  }
}

}  // namespace
}  // namespace tarnwick::platform
