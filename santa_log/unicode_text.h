// Unicode text helpers over UTF-8 byte strings: canonical equality and hashing,
// grapheme counting and repair of invalid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// True when every byte is below 0x80.
bool isAscii(std::string_view text) noexcept;

// True when text is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view text) noexcept;

// Appends text to out with every ill-formed sequence replaced by U+FFFD, one replacement
// for each maximal ill-formed subpart (the W3C/Unicode recommended practice).
void appendRepairedUtf8(std::string& out, std::string_view text);
std::string repairUtf8(std::string_view text);

// Unicode text equality: canonically equivalent texts are equal. Byte-equal and
// all-ASCII texts (indeed all texts below U+0300) are decided without normalising. Ill-formed texts compare as bytes.
bool textEquals(std::string_view a, std::string_view b);
// A hash that agrees with textEquals; the seeded form chains the hashes of several texts.
std::size_t textHash(std::string_view text);
std::size_t textHash(std::string_view text, std::size_t seed);

// The number of extended grapheme clusters (user-perceived characters). Ill-formed
// sequences count as their U+FFFD replacements.
std::size_t graphemeCount(std::string_view text);

}  // namespace tarnwick
