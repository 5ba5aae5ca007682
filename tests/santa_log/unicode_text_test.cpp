#include "santa_log/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

// "é" precomposed and as "e" + combining acute; "Å" as U+00C5, U+212B ANGSTROM SIGN and
// "A" + combining ring.
const std::string eAcute = "\xC3\xA9";
const std::string eCombining = "e\xCC\x81";
const std::string aRing = "\xC3\x85";
const std::string angstromSign = "\xE2\x84\xAB";
const std::string aCombiningRing = "A\xCC\x8A";
const std::string kelvinSign = "\xE2\x84\xAA";

TEST(TextEquals, CanonicallyEquivalentTextsAreEqualAndHashAlike) {
  // clang-format off
  const std::pair<std::string, std::string> equivalent[] = {
      {eAcute, eCombining},
      {"caf" + eAcute, "caf" + eCombining},
      {aRing, angstromSign},
      {angstromSign, aCombiningRing},
      {"K", kelvinSign},  // an ASCII text can equal a non-ASCII one
      {"/Users/" + eCombining + "/r.txt", "/Users/" + eAcute + "/r.txt"},
      // Combining marks of different classes in either order (canonical reordering).
      {"a\xCC\xA3\xCC\x81", "a\xCC\x81\xCC\xA3"},
      {"M\xC3\xBCller", "Mu\xCC\x88ller"},
      // Hangul syllable GA and its jamo.
      {"\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"},
  };
  // clang-format on
  for (const auto& [a, b] : equivalent) {
    SCOPED_TRACE(a + " vs " + b);
    EXPECT_TRUE(textEquals(a, b));
    EXPECT_TRUE(textEquals(b, a));
    EXPECT_EQ(textHash(a), textHash(b));
  }
}

TEST(TextEquals, DifferentTextsAreNotEqual) {
  // clang-format off
  const std::pair<std::string, std::string> different[] = {
      {"abc", "abd"},
      {"abc", "ab"},
      {"", "a"},
      {"e", eAcute},
      {eAcute, "\xC3\xA8"},            // both already NFC (below U+0300)
      {"M\xC3\xBCller", "Muller"},
      {eAcute, "e\xCC\x80"},           // acute vs grave
      {"k", kelvinSign},               // lower-case k is not the Kelvin sign
      {"a\xCC\xA3\xCC\xA3", "a\xCC\xA3"},
      {"ABC", "abc"},                  // no case folding
      {"\xFF", "\xEF\xBF\xBD"},         // an ill-formed byte is not its replacement
  };
  // clang-format on
  for (const auto& [a, b] : different) {
    SCOPED_TRACE(a + " vs " + b);
    EXPECT_FALSE(textEquals(a, b));
    EXPECT_FALSE(textEquals(b, a));
  }
}

TEST(TextEquals, IllFormedTextsCompareAsBytes) {
  EXPECT_TRUE(textEquals("a\xFF", "a\xFF"));
  EXPECT_EQ(textHash("a\xFF"), textHash("a\xFF"));
  EXPECT_FALSE(textEquals("a\xFF", "a\xFE"));
  EXPECT_TRUE(textEquals(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(textEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(GraphemeCount, CountsUserPerceivedCharacters) {
  // clang-format off
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"\r\n", 1},
      {"a\r\nb", 3},
      {"\n\r", 2},
      {eCombining, 1},
      {eAcute, 1},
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
}  // namespace tarnwick
