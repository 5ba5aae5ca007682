// Well-formed UTF-8 (RFC 3629): no overlong forms, surrogates or values past U+10FFFF. The
// sequence check, and the text helpers built on it: validation, repair, grapheme counting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// The length of the well-formed UTF-8 sequence at text[i] (1 for an ASCII byte), or 0 when
// there is none. Then `subpart`, when given, receives the length of the maximal ill-formed
// subpart there (at least 1): what one U+FFFD stands for under Unicode's recommended practice.
inline std::size_t utf8SequenceAt(std::string_view text, std::size_t i, std::size_t* subpart = nullptr) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    if (subpart) *subpart = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < length && i + k < text.size(); ++k) {
    const unsigned char c = byte(i + k);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) break;
  }
  if (k == length) return length;
  if (subpart) *subpart = k;
  return 0;
}

// How many bytes at the start of text are below 0x80.
std::size_t asciiPrefixLength(std::string_view text) noexcept;

// True when every byte is below 0x80.
bool isAscii(std::string_view text) noexcept;

// True when text is well-formed UTF-8.
bool isValidUtf8(std::string_view text) noexcept;

// Appends text to out with every ill-formed sequence replaced by U+FFFD, one replacement
// for each maximal ill-formed subpart (the W3C/Unicode recommended practice).
void appendRepairedUtf8(std::string& out, std::string_view text);
std::string repairUtf8(std::string_view text);

// The number of extended grapheme clusters (user-perceived characters). Ill-formed
// sequences count as their U+FFFD replacements.
std::size_t graphemeCount(std::string_view text);

}  // namespace tarnwick::platform
