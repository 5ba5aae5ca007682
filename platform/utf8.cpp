/*
 * Validates, repairs and counts characters in UTF-8 text. Each operation first skips or tests the
 * ASCII prefix a word at a time; validation and repair then step through the rest with
 * utf8SequenceAt. Grapheme counting repairs ill-formed text first, then lets utf8proc find the
 * cluster boundaries.
 */
#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

#include <utf8proc.h>

namespace tarnwick::platform {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

}  // namespace

// Words of eight bytes at a time: texts here are mostly short ASCII.
std::size_t asciiPrefixLength(std::string_view text) noexcept {
  std::size_t i = 0;
  // Four words a step while all is ASCII, as a whole line's payload usually is.
  for (; i + 32 <= text.size(); i += 32) {
    std::uint64_t words[4];
    std::memcpy(words, text.data() + i, 32);
    // The mask picks the top bit of each byte. A hit leaves i at the start of the block, and the
    // narrower loops below find the exact byte; 45 ASCII bytes go as 32, 8 and 5 single ones.
    if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) break;
  }
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

bool isAscii(std::string_view text) noexcept { return asciiPrefixLength(text) == text.size(); }

bool isValidUtf8(std::string_view text) noexcept {
  std::size_t i = asciiPrefixLength(text);
  while (i < text.size()) {
    const std::size_t n = utf8SequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The view must not point into out, whose buffer may move as it grows.
void appendRepairedUtf8(std::string& out, std::string_view text) {
  std::size_t start = 0;
  std::size_t i = asciiPrefixLength(text);
  while (i < text.size()) {
    std::size_t subpart = 0;
    const std::size_t n = utf8SequenceAt(text, i, &subpart);
    if (n > 0) {
      i += n;
      continue;
    }
    // Well-formed runs are copied whole. For "a", E2 82, "z", the failure at 1 has subpart 2: "a"
    // and one U+FFFD go out, and start becomes 3, leaving "z" for the final append.
    out.append(text.data() + start, i - start);
    out += replacementCharacter;
    i += subpart;
    start = i;
  }
  out.append(text.data() + start, text.size() - start);
}

std::string repairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendRepairedUtf8(out, text);
  return out;
}

std::size_t graphemeCount(std::string_view text) {
  if (isAscii(text)) {
    // Only CR LF joins two ASCII characters into one cluster.
    std::size_t count = text.size();
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i] == '\n' && text[i - 1] == '\r') --count;
    }
    return count;
  }
  // utf8proc_iterate reports an error on ill-formed bytes, which would end the loop below early.
  const std::string valid = isValidUtf8(text) ? std::string(text) : repairUtf8(text);
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
  utf8proc_ssize_t remaining = static_cast<utf8proc_ssize_t>(valid.size());
  std::size_t count = 0;
  // No code point seen yet, so the first one opens a cluster. After that, "e" followed by U+0301
  // still counts as one.
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  while (remaining > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, remaining, &cp);
    if (n <= 0) break;  // cannot happen on repaired text
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state)) ++count;
    previous = cp;
    p += n;
    remaining -= n;
  }
  return count;
}

}  // namespace tarnwick::platform
