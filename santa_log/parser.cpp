#include "santa_log/parser.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/utf8.h"
#include "santa_log/timestamp.h"

namespace tarnwick {

namespace {

// The log keys the entry reads, with their slots.
enum Slot {
  action,
  policyVersion,
  policyName,
  path,
  accessType,
  decision,
  pid,
  ppid,
  process,
  processPath,
  uid,
  user,
  gid,
  group,
  slotCount
};

int slotOf(std::string_view key) noexcept {
  switch (key.size()) {
    case 3:
      if (key == "pid") return pid;
      if (key == "uid") return uid;
      if (key == "gid") return gid;
      break;
    case 4:
      if (key == "ppid") return ppid;
      if (key == "path") return path;
      if (key == "user") return user;
      break;
    case 5:
      if (key == "group") return group;
      break;
    case 6:
      if (key == "action") return action;
      break;
    case 7:
      if (key == "process") return process;
      break;
    case 8:
      if (key == "decision") return decision;
      break;
    case 11:
      if (key == "policy_name") return policyName;
      if (key == "access_type") return accessType;
      if (key == "processpath") return processPath;
      break;
    case 14:
      if (key == "policy_version") return policyVersion;
      break;
    default: break;
  }
  return -1;
}

// Length of the space separator or tab that ends at text's end / starts at its
// beginning, or 0. Space separators: U+0020, U+00A0, U+1680, U+2000-U+200A, U+202F,
// U+205F, U+3000.
std::size_t leadingSpace(std::string_view t) noexcept {
  if (t.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  if (b(0) == ' ' || b(0) == '\t') return 1;
  if (t.size() >= 2 && b(0) == 0xC2 && b(1) == 0xA0) return 2;
  if (t.size() >= 3) {
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xAF)) {
      return 3;  // U+2000-U+200A, U+202F
    }
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

std::size_t trailingSpace(std::string_view t) noexcept {
  if (t.empty()) return 0;
  const char last = t.back();
  if (last == ' ' || last == '\t') return 1;
  if (t.size() >= 2 && leadingSpace(t.substr(t.size() - 2)) == 2) return 2;
  if (t.size() >= 3 && leadingSpace(t.substr(t.size() - 3)) == 3) return 3;
  return 0;
}

// Bytes that can begin a space separator or tab, and bytes that can end one.
constexpr bool mayStartSpace(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == 0xC2 || (c >= 0xE1 && c <= 0xE3);
}
constexpr bool mayEndSpace(unsigned char c) noexcept { return c == ' ' || c == '\t' || (c >= 0x80 && c <= 0xBF); }

std::string_view trimSpaces(std::string_view t) noexcept {
  while (!t.empty() && mayStartSpace(static_cast<unsigned char>(t.front()))) {
    const std::size_t n = leadingSpace(t);
    if (n == 0) break;
    t.remove_prefix(n);
  }
  while (!t.empty() && mayEndSpace(static_cast<unsigned char>(t.back()))) {
    const std::size_t n = trailingSpace(t);
    if (n == 0) break;
    t.remove_suffix(n);
  }
  return t;
}

// For each byte: 1 when it may start a space, 2 when it may end one.
constexpr auto spaceEdges = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = static_cast<unsigned char>((mayStartSpace(static_cast<unsigned char>(c)) ? 1 : 0) |
                                          (mayEndSpace(static_cast<unsigned char>(c)) ? 2 : 0));
  }
  return table;
}();

// Keys and values seldom have spaces around them: two table lookups settle most.
inline std::string_view trim(std::string_view t) noexcept {
  if (t.empty() || ((spaceEdges[static_cast<unsigned char>(t.front())] & 1) |
                    (spaceEdges[static_cast<unsigned char>(t.back())] & 2)) == 0) {
    return t;
  }
  return trimSpaces(t);
}

// Where a payload's '|' and '=' are and whether it is all ASCII, 64 bytes at a time: each
// separator then costs a bit scan, not a byte search. A group of fewer than 64 bytes (the
// last) is copied into zeroed room first, so that no load reaches past the payload.
class Separators {
 public:
  Separators(const char* begin, const char* end) noexcept
      : begin_(begin), size_(static_cast<std::size_t>(end - begin)) {}

  std::size_t groups() const noexcept { return (size_ + 63) / 64; }
  // Bits of group g (bytes 64g to 64g+63): pipes() and equals() after load(g).
  void load(std::size_t group) noexcept {
    const char* from = begin_ + group * 64;
    const std::size_t n = size_ - group * 64;
    if (n >= 64) {
      masks(from);
    } else {
      char last[64] = {};
      std::memcpy(last, from, n);
      masks(last);
    }
  }
  std::uint64_t pipes() const noexcept { return pipes_; }
  std::uint64_t equals() const noexcept { return equals_; }
  bool ascii() const noexcept { return high_ == 0; }

 private:
  void masks(const char* at) noexcept {
    std::uint64_t pipes = 0, equals = 0, high = 0;
#if defined(__SSE2__)
    const __m128i pipe = _mm_set1_epi8('|'), equal = _mm_set1_epi8('=');
    for (int i = 0; i < 4; ++i) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * i));
      const auto bits = [](__m128i m) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)));
      };
      pipes |= bits(_mm_cmpeq_epi8(bytes, pipe)) << (16 * i);
      equals |= bits(_mm_cmpeq_epi8(bytes, equal)) << (16 * i);
      high |= bits(bytes);
    }
#else
    for (int i = 0; i < 64; ++i) {
      const auto c = static_cast<unsigned char>(at[i]);
      pipes |= std::uint64_t{c == '|'} << i;
      equals |= std::uint64_t{c == '='} << i;
      high |= c & 0x80;
    }
#endif
    pipes_ = pipes;
    equals_ = equals;
    high_ |= high;
  }

  const char* begin_;
  std::size_t size_;
  std::uint64_t pipes_ = 0, equals_ = 0, high_ = 0;
};

// An optional sign and one or more decimal digits, within a signed 64-bit integer.
std::int64_t integerValue(std::string_view value) noexcept {
  // Up to 18 digits and no sign, the usual form, cannot overflow: summed as they come.
  if (!value.empty() && value.size() <= 18) {
    std::int64_t sum = 0;
    std::size_t i = 0;
    for (; i < value.size(); ++i) {
      const unsigned digit = static_cast<unsigned char>(value[i]) - unsigned{'0'};
      if (digit > 9) break;
      sum = sum * 10 + digit;
    }
    if (i == value.size()) return sum;
  }
  std::size_t digitsAt = 0;
  if (!value.empty() && value.front() == '+') {
    value.remove_prefix(1);  // from_chars reads "-" but not "+"
  } else if (!value.empty() && value.front() == '-') {
    digitsAt = 1;
  }
  if (value.size() <= digitsAt || value[digitsAt] < '0' || value[digitsAt] > '9') return 0;
  std::int64_t result = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), result);
  if (ec != std::errc() || end != value.data() + value.size()) return 0;
  return result;
}

// The event's own string, made in place: the parser's only copy of a value.
std::string text(std::string_view value, bool valid) {
  if (valid || platform::isValidUtf8(value)) return std::string(value);
  return platform::repairUtf8(value);
}

// The bracketed time starts after the line's first character, which may take more than
// one byte.
std::size_t firstCharacterLength(std::string_view line) noexcept {
  const auto lead = static_cast<unsigned char>(line[0]);
  std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (length > line.size()) return 1;
  if (!platform::isValidUtf8(line.substr(0, length))) return 1;
  return length;
}

}  // namespace

std::optional<FileAccessLogEntry> parseLogLine(std::string_view line) {
  std::optional<FileAccessLogEntry> entry;
  parseLogLine(line, entry);
  return entry;
}

bool parseLogLine(std::string_view line, std::optional<FileAccessLogEntry>& into) {
  into.reset();
  try {
    // Most lines of santa.log are not file-access events: one search turns them away.
    const std::size_t start = line.find(fileAccessAction);
    if (start == std::string_view::npos) return false;

    const std::size_t close = line.find(']');
    if (close == std::string_view::npos || close == 0) return false;
    const std::size_t skip = firstCharacterLength(line);
    if (skip > close) return false;
    const auto timestamp = parseInternetDateTime(line.substr(skip, close - skip));
    if (!timestamp) return false;

    std::string_view slots[slotCount];
    bool present[slotCount] = {};
    const std::string_view payload = line.substr(start);
    const char* const begin = payload.data();
    const char* const end = begin + payload.size();
    // A piece is "key=value" up to the next '|': its key starts after any '=' it begins with
    // and ends at the next '='; a piece without one is left out.
    const auto take = [&](const char* key, const char* equals, const char* pieceEnd) {
      const char* value = equals + 1;
      if (value == pieceEnd) return;
      // A key as Santa writes it, unpadded, is known without trimming it.
      const std::string_view keyText(key, static_cast<std::size_t>(equals - key));
      int slot = slotOf(keyText);
      if (slot < 0) slot = slotOf(trim(keyText));
      if (slot < 0) return;
      slots[slot] = trim(std::string_view(value, static_cast<std::size_t>(pieceEnd - value)));
      present[slot] = true;
    };
    Separators separators(begin, end);
    const char* key = begin;
    const char* equals = nullptr;
    for (std::size_t group = 0; group < separators.groups(); ++group) {
      separators.load(group);
      const std::uint64_t pipes = separators.pipes();
      const char* const base = begin + group * 64;
      for (std::uint64_t bits = pipes | separators.equals(); bits != 0; bits &= bits - 1) {
        const int bit = std::countr_zero(bits);
        const char* const at = base + bit;
        if ((pipes >> bit) & 1) {
          if (equals != nullptr) take(key, equals, at);
          key = at + 1;
          equals = nullptr;
        } else if (equals == nullptr) {
          if (at == key) {
            ++key;
          } else {
            equals = at;
          }
        }
      }
    }
    if (equals != nullptr) take(key, equals, end);

    // All ASCII, the usual case, spares a check per value and needs no normalising for the
    // entry's hash either.
    const bool ascii = separators.ascii();
    const bool valid = ascii || platform::isValidUtf8(payload);
    // Each member made from its value, in the entry itself: no assignment's generic path, no
    // move.
    const auto event = [&] {
      return FileAccessEvent{
          .timestamp = *timestamp,
          .action = text(slots[action], valid),
          .policyVersion = text(slots[policyVersion], valid),
          .policyName = text(slots[policyName], valid),
          .path = text(slots[path], valid),
          .accessType = text(slots[accessType], valid),
          .decision = text(slots[decision], valid),
          .pid = present[pid] ? integerValue(slots[pid]) : 0,
          .ppid = present[ppid] ? integerValue(slots[ppid]) : 0,
          .process = text(slots[process], valid),
          .processPath = text(slots[processPath], valid),
          .uid = present[uid] ? integerValue(slots[uid]) : 0,
          .user = text(slots[user], valid),
          .gid = present[gid] ? integerValue(slots[gid]) : 0,
          .group = text(slots[group], valid),
      };
    };
    into.emplace(std::in_place, event, ascii ? FileAccessLogEntry::Texts::ascii : FileAccessLogEntry::Texts::any);
    return true;
  } catch (...) {
    // Out of memory is the only way here; a line is never worth more than that.
    into.reset();
    return false;
  }
}

}  // namespace tarnwick
