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

}  // namespace
}  // namespace tarnwick
