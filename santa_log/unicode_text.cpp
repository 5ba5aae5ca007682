#include "santa_log/unicode_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <utf8proc.h>

#include "platform/utf8.h"

namespace tarnwick {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Words of eight bytes at a time: texts here are mostly short ASCII.
std::size_t asciiPrefix(std::string_view text) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

// True for well-formed UTF-8 whose code points all lie below U+0300. Such text is in NFC
// already: nothing there decomposes differently or composes with a neighbour (the first
// combining mark, and the lowest second element of any canonical composition, is U+0300).
bool isPlainNfc(std::string_view text) noexcept {
  std::size_t i = asciiPrefix(text);
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead < 0xC2 || lead > 0xCB || i + 1 >= text.size()) return false;
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next < 0x80 || next > 0xBF) return false;
    i += 2;
  }
  return true;
}

// A fast 64-bit byte hash: multiply-rotate rounds over 8-byte words, the tail read with
// two overlapping loads (no variable-length copy), and a short final mix.
std::uint64_t hashBytes(const char* data, std::size_t size, std::uint64_t seed) noexcept {
  constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ULL, k2 = 0xC2B2AE3D27D4EB4FULL;
  const auto round = [](std::uint64_t h, std::uint64_t word) {
    const std::uint64_t x = h ^ (word * k2);
    return ((x << 31) | (x >> 33)) * k1;
  };
  std::uint64_t h = seed ^ (size * k1);
  for (; size >= 8; data += 8, size -= 8) {
    std::uint64_t word;
    std::memcpy(&word, data, 8);
    h = round(h, word);
  }
  if (size >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, data, 4);
    std::memcpy(&last, data + size - 4, 4);
    h = round(h, (std::uint64_t{first} << 32) | last);
  } else if (size > 0) {
    const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(data[i])}; };
    h = round(h, (byte(0) << 16) | (byte(size >> 1) << 8) | byte(size - 1));
  }
  h ^= h >> 32;
  h *= k2;
  h ^= h >> 29;
  return h;
}

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// NFC of valid UTF-8 as a malloc'd buffer; null when utf8proc refuses the input.
std::unique_ptr<utf8proc_uint8_t, FreeDeleter> nfcBuffer(std::string_view text, std::size_t* length) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(out);
  if (n < 0) return nullptr;
  *length = static_cast<std::size_t>(n);
  return owned;
}

}  // namespace

bool isAscii(std::string_view text) noexcept { return asciiPrefix(text) == text.size(); }

bool isValidUtf8(std::string_view text) noexcept {
  std::size_t i = asciiPrefix(text);
  while (i < text.size()) {
    const std::size_t n = platform::utf8SequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void appendRepairedUtf8(std::string& out, std::string_view text) {
  std::size_t start = 0;
  std::size_t i = asciiPrefix(text);
  while (i < text.size()) {
    std::size_t subpart = 0;
    const std::size_t n = platform::utf8SequenceAt(text, i, &subpart);
    if (n > 0) {
      i += n;
      continue;
    }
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

bool textEquals(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Texts already in NFC are equal only when byte-equal. Plain ASCII is not enough on one
  // side alone: U+212A KELVIN SIGN is canonically "K".
  if (isPlainNfc(a) && isPlainNfc(b)) return false;
  std::size_t lengthA = 0, lengthB = 0;
  const auto nfcA = nfcBuffer(a, &lengthA);
  const auto nfcB = nfcBuffer(b, &lengthB);
  if (!nfcA || !nfcB) return false;  // ill-formed text: only byte equality counts
  return lengthA == lengthB && std::memcmp(nfcA.get(), nfcB.get(), lengthA) == 0;
}

std::size_t textHash(std::string_view text) { return textHash(text, 0); }

std::size_t textHash(std::string_view text, std::size_t seed) {
  if (!isPlainNfc(text)) {
    std::size_t length = 0;
    if (const auto nfc = nfcBuffer(text, &length)) {
      return hashBytes(reinterpret_cast<const char*>(nfc.get()), length, seed);
    }
  }
  return hashBytes(text.data(), text.size(), seed);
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
  const std::string valid = isValidUtf8(text) ? std::string(text) : repairUtf8(text);
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
  utf8proc_ssize_t remaining = static_cast<utf8proc_ssize_t>(valid.size());
  std::size_t count = 0;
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

}  // namespace tarnwick
