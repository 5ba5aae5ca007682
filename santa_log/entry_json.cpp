#include "santa_log/entry_json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// Texts are escaped sixteen bytes at a time where SSE2 and a 128-bit integer are there (x86-64),
// eight at a time elsewhere.
#if defined(__SSE2__) && defined(__SIZEOF_INT128__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

namespace tarnwick {

namespace {

// What a byte of a text becomes in a JSON string: 0 as it is, otherwise the letter of its
// two-character escape, or 'u' for \u00XX. The solidus is written escaped too.
constexpr auto escapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  return table;
}();

constexpr char hexDigits[] = "0123456789abcdef";

#if !(defined(__SSE2__) && defined(__SIZEOF_INT128__))
// High bit set in each byte of `word` that needs an escape (a control character, '"', '\\'
// or '/'); the lowest one set is the first such byte, on a little-endian machine.
constexpr std::uint64_t needsEscape(std::uint64_t word) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = ones * 0x80;
  const auto zeroBytes = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
  return control | zeroBytes(word ^ (ones * '"')) | zeroBytes(word ^ (ones * '\\')) | zeroBytes(word ^ (ones * '/'));
}
#endif

// Writes the escape of byte c at `at`; returns where it ends.
inline char* escaped(char* at, unsigned char c) noexcept {
  const char escape = escapes[c];
  if (escape != 'u') {
    at[0] = '\\';
    at[1] = escape;
    return at + 2;
  }
  std::memcpy(at, "\\u00", 4);
  at[4] = hexDigits[c >> 4];
  at[5] = hexDigits[c & 0xF];
  return at + 6;
}

#if defined(__SSE2__) && defined(__SIZEOF_INT128__)
// Bit i set when byte i of `bytes` needs an escape (a control character, '"', '\\' or '/').
inline unsigned needsEscape(__m128i bytes) noexcept {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  const __m128i solidus = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('/'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(control, quote), _mm_or_si128(backslash, solidus))));
}

// Sixteen bytes of a text, the first in the lowest byte: moved down by a count of bytes in one
// shift, which SSE2 does only by a constant.
__extension__ using Block = unsigned __int128;

inline __m128i asVector(Block block) noexcept {
  return _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(block)),
                            _mm_cvtsi64_si128(static_cast<long long>(block >> 64)));
}

// The n bytes at `from` (0 < n < 16), zero-filled, read without touching a byte past them: two
// loads that overlap, whose common bytes come out the same from either.
[[gnu::always_inline]] inline Block loadShort(const char* from, std::size_t n) noexcept {
  if (n > 8) {
    std::uint64_t first, last;
    std::memcpy(&first, from, 8);
    std::memcpy(&last, from + n - 8, 8);
    return Block{last >> 8 * (16 - n)} << 64 | first;
  }
  if (n >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, from, 4);
    std::memcpy(&last, from + n - 4, 4);
    return first | std::uint64_t{last} << 8 * (n - 4);
  }
  const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(from[i])} << 8 * i; };
  return byte(0) | byte(n / 2) | byte(n - 1);
}

// Writes the n bytes at `from` (n <= 16), held in `block`, with those that `mask` marks escaped,
// in order; returns where they end. Stores are 16 bytes whole: the block, then after each escape
// the rest of it, whose bytes from the next escape on are written over in turn (the room has
// slack for the last). Kept out of line, so that the plain path, inlined for every text, stays
// short.
[[gnu::noinline]] char* escapedBlock(char* at, const char* from, Block block, unsigned mask, std::size_t n) noexcept {
  std::memcpy(at, &block, 16);
  // What follows byte i is this shifted down by i bytes (a shift of all 128 bits is not defined).
  const Block afterFirst = block >> 8;
  std::size_t done = 0;
  while (mask != 0) {
    const auto i = static_cast<std::size_t>(std::countr_zero(mask));
    mask &= mask - 1;
    at = escaped(at + (i - done), static_cast<unsigned char>(from[i]));
    done = i + 1;
    const Block rest = afterFirst >> 8 * i;
    std::memcpy(at, &rest, 16);
  }
  return at + (n - done);
}

// The last n bytes of a text, fewer than 16.
[[gnu::always_inline]] inline char* escapedTail(char* at, const char* from, std::size_t n) noexcept {
  if (n == 0) return at;
  const Block block = loadShort(from, n);
  // The zeros after the text would count as control characters.
  const unsigned mask = needsEscape(asVector(block)) & ((1U << n) - 1);
  if (mask != 0) return escapedBlock(at, from, block, mask, n);
  std::memcpy(at, &block, 16);
  return at + n;
}

// A text of 16 bytes or more, a block at a time; kept out of line too.
[[gnu::noinline]] char* escapedLong(char* at, const char* from, std::size_t size) noexcept {
  const char* const end = from + size;
  for (; end - from >= 16; from += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    if (const unsigned mask = needsEscape(bytes); mask != 0) {
      Block block;
      std::memcpy(&block, from, 16);
      at = escapedBlock(at, from, block, mask, 16);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at), bytes);
      at += 16;
    }
  }
  return escapedTail(at, from, static_cast<std::size_t>(end - from));
}
#else
// The bytes of a text, escaped; returns where they end.
char* escapedText(char* at, const char* from, std::size_t size) noexcept {
  const char* const end = from + size;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time, stored whole (the room has slack for it); a byte that needs
    // an escape stops the run there.
    while (end - from >= 8) {
      std::uint64_t word;
      std::memcpy(&word, from, 8);
      std::memcpy(at, &word, 8);
      const std::uint64_t special = needsEscape(word);
      if (special == 0) {
        at += 8;
        from += 8;
        continue;
      }
      const auto plain = static_cast<std::size_t>(std::countr_zero(special) / 8);
      at = escaped(at + plain, static_cast<unsigned char>(from[plain]));
      from += plain + 1;
    }
  }
  for (; from < end; ++from) {
    const auto c = static_cast<unsigned char>(*from);
    if (escapes[c] == 0) {
      *at++ = *from;
    } else {
      at = escaped(at, c);
    }
  }
  return at;
}
#endif

// The most a text of n bytes takes as a JSON string: every byte \u00XX, and its quotes.
constexpr std::size_t maxStringLength(std::size_t n) { return 6 * n + 2; }

// std::to_chars's shortest form of a timestamp, written faster for the usual one: at least 1 in
// magnitude, with 1 to 9 decimals and up to 15 significant digits (milliseconds since 2001 have
// 12). Such a decimal is the only one of at most 15 digits that reads back as the value, so it is
// the shortest, and in fixed notation it is shorter than in scientific. Anything else goes to
// std::to_chars.
char* writeTimestamp(char* at, double value) noexcept {
  static constexpr double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  static constexpr std::int64_t scales[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
  constexpr double limit = 1e15;
  const double magnitude = std::fabs(value);
  if (magnitude >= 1 && magnitude < limit) {
    for (int n = 1; n <= 9; ++n) {
      const double scaled = magnitude * powers[n];
      if (scaled >= limit) break;
      // A candidate only: the check below decides, so rounding half up is enough.
      const auto units = static_cast<std::int64_t>(scaled + 0.5);
      if (static_cast<double>(units) / powers[n] != magnitude) continue;
      // The first n that reads back: fewer decimals do not, so its last digit is not 0 unless the
      // value is whole, which the general form writes.
      if (units % 10 == 0) break;
      if (value < 0) *at++ = '-';
      at = std::to_chars(at, at + 16, units / scales[n]).ptr;
      *at++ = '.';
      std::int64_t fraction = units % scales[n];
      for (int i = n - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
      }
      return at + n;
    }
  }
  return std::to_chars(at, at + 32, value).ptr;
}

// The record is written into room made once for the longest it can be: no reallocation and
// no bounds check per piece. The room has 16 bytes more, for texts stored whole blocks at a time.
class Writer {
 public:
  explicit Writer(char* at) noexcept : at_(at) {}
  char* end() const noexcept { return at_; }

  template <std::size_t N>
  void raw(const char (&text)[N]) noexcept {
    std::memcpy(at_, text, N - 1);
    at_ += N - 1;
  }
  void raw(const char* data, std::size_t size) noexcept {
    std::memcpy(at_, data, size);
    at_ += size;
  }

  // Inlined: most texts are under 16 bytes, one partial block written without a call.
  [[gnu::always_inline]] void string(std::string_view text) noexcept {
    // A local cursor: stores through char* could alias a member, reloaded at every byte.
    char* at = at_;
    *at++ = '"';
#if defined(__SSE2__) && defined(__SIZEOF_INT128__)
    at = text.size() < 16 ? escapedTail(at, text.data(), text.size()) : escapedLong(at, text.data(), text.size());
#else
    at = escapedText(at, text.data(), text.size());
#endif
    *at++ = '"';
    at_ = at;
  }

  void integer(std::int64_t value) noexcept { at_ = std::to_chars(at_, at_ + 20, value).ptr; }
  void timestamp(double value) noexcept { at_ = writeTimestamp(at_, value); }

 private:
  char* at_;
};

}  // namespace

void encodeJson(const FileAccessLogEntry& entry, std::string& out) {
  const FileAccessEvent& e = entry.event();
  if (!std::isfinite(e.timestamp)) {
    throw EncodingError("cannot encode the timestamp " + std::to_string(e.timestamp) + ": not a finite number");
  }
  // -0.0 would read back as the integer 0 in most JSON readers: write it as 0, the same
  // instant.
  const double timestamp = e.timestamp == 0 ? 0.0 : e.timestamp;

  // Keys and punctuation take under 200 bytes, each number at most 24; a store of a text's last
  // block may reach 16 bytes past where the longest record ends.
  constexpr std::size_t fixedRoom = 200 + 5 * 24 + 16;
  const std::size_t textBytes = e.accessType.size() + e.action.size() + e.decision.size() + e.group.size() +
                                e.path.size() + e.policyName.size() + e.policyVersion.size() + e.process.size() +
                                e.processPath.size() + e.user.size();
  const std::size_t start = out.size();
  out.resize(start + fixedRoom + 10 * maxStringLength(0) + maxStringLength(textBytes));
  Writer w(out.data() + start);
  w.raw("{\"accessType\":");
  w.string(e.accessType);
  w.raw(",\"action\":");
  w.string(e.action);
  w.raw(",\"decision\":");
  w.string(e.decision);
  w.raw(",\"gid\":");
  w.integer(e.gid);
  w.raw(",\"group\":");
  w.string(e.group);
  w.raw(",\"path\":");
  w.string(e.path);
  w.raw(",\"pid\":");
  w.integer(e.pid);
  w.raw(",\"policyName\":");
  w.string(e.policyName);
  w.raw(",\"policyVersion\":");
  w.string(e.policyVersion);
  w.raw(",\"ppid\":");
  w.integer(e.ppid);
  w.raw(",\"process\":");
  w.string(e.process);
  w.raw(",\"processPath\":");
  w.string(e.processPath);
  w.raw(",\"timestamp\":");
  w.timestamp(timestamp);
  w.raw(",\"uid\":");
  w.integer(e.uid);
  w.raw(",\"user\":");
  w.string(e.user);
  w.raw("}");
  out.resize(static_cast<std::size_t>(w.end() - out.data()));
}

std::optional<FileAccessLogEntry> decodeJson(std::string_view json) {
  try {
    // The last argument turns off parse exceptions: malformed text gives a discarded value, which
    // fails the object test below.
    const auto object = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (!object.is_object()) return std::nullopt;

    const auto member = [&](std::string_view key) -> const nlohmann::json* {
      const auto it = object.find(key);
      return it == object.end() ? nullptr : &*it;
    };
    // Cleared by any failed lookup and tested once at the end, so a half-filled event is never
    // returned.
    bool ok = true;
    const auto text = [&](std::string_view key, std::string& into) {
      const nlohmann::json* value = member(key);
      if (value == nullptr || !value->is_string()) {
        ok = false;
        return;
      }
      into = value->get_ref<const std::string&>();
    };
    const auto integer = [&](std::string_view key, std::int64_t& into) {
      const nlohmann::json* value = member(key);
      if (value == nullptr || !value->is_number_integer()) {
        // The parser stores non-negative integers as unsigned, so 5 takes this branch and -5 the
        // last one. 9223372036854775808, one above the signed maximum, is refused here instead of
        // wrapping to a negative number.
        ok = false;
      } else if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          ok = false;
        } else {
          into = static_cast<std::int64_t>(u);
        }
      } else {
        into = value->get<std::int64_t>();
      }
    };

    FileAccessEvent e;
    const nlohmann::json* timestamp = member("timestamp");
    // Integers are accepted too, because encodeJson writes whole timestamps without a fraction.
    if (timestamp == nullptr || !timestamp->is_number()) return std::nullopt;
    e.timestamp = timestamp->get<double>();
    if (!std::isfinite(e.timestamp)) return std::nullopt;
    text("action", e.action);
    text("policyVersion", e.policyVersion);
    text("policyName", e.policyName);
    text("path", e.path);
    text("accessType", e.accessType);
    text("decision", e.decision);
    integer("pid", e.pid);
    integer("ppid", e.ppid);
    text("process", e.process);
    text("processPath", e.processPath);
    integer("uid", e.uid);
    text("user", e.user);
    integer("gid", e.gid);
    text("group", e.group);
    if (!ok) return std::nullopt;
    return FileAccessLogEntry(std::move(e));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tarnwick
