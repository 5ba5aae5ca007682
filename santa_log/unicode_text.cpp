#include "santa_log/unicode_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <utf8proc.h>

#include "platform/utf8.h"

namespace tarnwick {

namespace {

// True for well-formed UTF-8 whose code points all lie below U+0300. Such text is in NFC
// already: nothing there decomposes differently or composes with a neighbour (the first
// combining mark, and the lowest second element of any canonical composition, is U+0300).
bool isPlainNfc(std::string_view text) noexcept {
  std::size_t i = platform::asciiPrefixLength(text);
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

std::size_t asciiTextHash(std::string_view text, std::size_t seed) noexcept {
  return hashBytes(text.data(), text.size(), seed);
}

std::size_t textHash(std::string_view text, std::size_t seed) {
  if (!isPlainNfc(text)) {
    std::size_t length = 0;
    if (const auto nfc = nfcBuffer(text, &length)) {
      return hashBytes(reinterpret_cast<const char*>(nfc.get()), length, seed);
    }
  }
  return hashBytes(text.data(), text.size(), seed);
}

}  // namespace tarnwick
